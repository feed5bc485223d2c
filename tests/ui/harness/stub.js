// Stand-in for the native side of the page, loaded before the page's own script by
// serve_harness.py. It keeps a small configuration so token commands and get_config agree, records
// every call, and lets a test hold answers, make commands fail and emit events through
// window.__harness. Pick a start state with ?scenario=<name>.
(function () {
  'use strict';

  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  const printers = [
    {
      name: 'Bondrucker Theke', driver: 'Generic Text-Only', port: 'usb://EPSON/TM-T20',
      is_default: true, is_network: true,
      capabilities: { pdf: false, zpl: true, escpos: true, raw: true, dpi: 203 },
    },
    {
      name: 'Büro Laser', driver: 'HP LaserJet Pro', port: 'ipp://192.168.1.20/ipp/print',
      is_default: false, is_network: true,
      capabilities: { pdf: true, zpl: false, escpos: false, raw: false, dpi: 600 },
    },
    {
      name: 'Etiketten <b>Zebra</b>', driver: 'Raw Queue', port: 'usb://Zebra/ZD420',
      is_default: false, is_network: false,
      capabilities: { pdf: false, zpl: true, escpos: false, raw: true, dpi: 300 },
    },
  ];

  const twoTokens = [
    { id: '6f1d3a52-8c1e-4b7a-9d0e-2a6b5c4d3e2f', label: 'Kasse Theke', token: 'tenant-42:a1b2c3d4e5f6g7h8i9j0k1l2', enabled: true },
    { id: '0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b', label: 'POS Tablet 1', token: 'tenant-42:zz99', enabled: false },
  ];

  const connected = {
    connected: true, polling: true, jobs_completed: 5, jobs_failed: 1, last_poll: '14:03:27',
    connections: [
      { token_id: twoTokens[0].id, label: 'Kasse Theke', connected: true, polling: true, jobs_completed: 3, jobs_failed: 0 },
      { token_id: 'c2', label: 'Lager', connected: true, polling: false, jobs_completed: 2, jobs_failed: 1 },
    ],
  };

  const disconnected = {
    connected: false, polling: false, jobs_completed: 0, jobs_failed: 0, last_poll: null, connections: [],
  };

  const scenarios = {
    default: {
      config: { server_url: 'https://print.example.test', tokens: twoTokens, auto_start: true, minimize_to_tray: true },
      status: connected, printers, autostart: true,
    },
    empty: {
      config: { server_url: 'https://print.quorvane.app', tokens: [], auto_start: false, minimize_to_tray: false },
      status: disconnected, printers: [], autostart: false,
    },
    offline: {
      config: { server_url: 'https://print.example.test', tokens: twoTokens, auto_start: false, minimize_to_tray: true },
      status: disconnected, printers, autostart: false,
    },
  };

  const params = new URLSearchParams(location.search);
  const scenario = clone(scenarios[params.get('scenario') || 'default'] || scenarios.default);

  const native = {
    config: scenario.config,
    status: scenario.status,
    printers: scenario.printers,
    autostart: scenario.autostart,
    update: { version: '1.1.0', notes: 'Neu:\n- schnellerer Druck\n- <i>Fehlerbehebungen</i>', date: '2025-05-01T10:00:00Z' },
  };

  let nextId = 1;
  const uuid = () => `00000000-0000-4000-8000-${String(nextId++).padStart(12, '0')}`;

  const bodies = {
    connect: () => 'Kasse Theke: Verbunden',
    disconnect: () => null,
    get_config: () => native.config,
    save_config: (a) => { native.config = a.config; return null; },
    add_token: (a) => {
      const entry = { id: uuid(), label: a.label, token: a.token, enabled: true };
      native.config.tokens.push(entry);
      return entry;
    },
    update_token: (a) => {
      const t = native.config.tokens.find((x) => x.id === a.id);
      if (!t) throw 'Token nicht gefunden';
      if (a.label !== undefined && a.label !== null) t.label = a.label;
      if (a.enabled !== undefined && a.enabled !== null) t.enabled = a.enabled;
      return null;
    },
    remove_token: (a) => { native.config.tokens = native.config.tokens.filter((x) => x.id !== a.id); return null; },
    get_status: () => native.status,
    get_printers: () => native.printers,
    test_print: () => 'Testseite gesendet',
    get_log: () => 'Log-Datei nicht gefunden',
    get_app_version: () => '1.0.2',
    get_autostart_enabled: () => native.autostart,
    check_for_update_manual: () => native.update,
    install_update: () => { throw 'Signatur ungültig'; },
  };

  const calls = [];
  const failures = {};   // name -> error text for the next calls (until cleared)
  const held = {};       // name -> list of pending answer functions
  const holding = new Set();
  const listeners = { 'update-available': [], 'update-progress': [] };

  function answer(name, args) {
    if (Object.prototype.hasOwnProperty.call(failures, name)) return { error: failures[name] };
    const body = bodies[name];
    if (!body) return { error: `Command ${name} not found` };
    try {
      return { value: clone(body(clone(args))) };
    } catch (e) {
      return { error: typeof e === 'string' ? e : String(e) };
    }
  }

  window.__QUORVANE__ = {
    invoke(name, args) {
      calls.push({ name, args: clone(args), at: Date.now() });
      return new Promise((resolve, reject) => {
        const settle = () => {
          const r = answer(name, args);
          if ('error' in r) reject(r.error);
          else resolve(r.value === undefined ? null : r.value);
        };
        if (holding.has(name)) (held[name] = held[name] || []).push(settle);
        else setTimeout(settle, 0);
      });
    },
    listen(event, callback) {
      if (!listeners[event]) return Promise.reject(`event ${event} not allowed`);
      listeners[event].push(callback);
      return Promise.resolve(() => {
        listeners[event] = listeners[event].filter((c) => c !== callback);
      });
    },
  };

  window.__harness = {
    native,
    calls,
    callsOf: (name) => calls.filter((c) => c.name === name),
    fail(name, text) { failures[name] = text; },
    succeed(name) { delete failures[name]; },
    hold(name) { holding.add(name); },
    release(name) {
      holding.delete(name);
      for (const settle of (held[name] || []).splice(0)) settle();
    },
    emit(event, payload) {
      for (const cb of listeners[event] || []) cb({ event, payload: clone(payload) });
    },
    listenerCount: (event) => (listeners[event] || []).length,
  };
})();
