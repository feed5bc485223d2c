// Unit tests of the page's script without a browser: derivations, the bridge's message shaping,
// view trees and the page controller driven by a recording bridge and hand-fired timers.
// Run: node --test tests/ui/app_test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

// ui/app.js is a browser module without a package.json beside it; a data: URL makes node load it
// as a module as it is.
const source = readFileSync(new URL('../../ui/app.js', import.meta.url), 'utf8');
const ui = await import(`data:text/javascript;base64,${Buffer.from(source).toString('base64')}`);

const flush = () => new Promise((resolve) => setImmediate(resolve));

// All text of a tree, in document order, joined by "|" between text nodes.
function texts(node) {
  if (node === null || node === undefined) return [];
  if (typeof node === 'string') return [node];
  return node.children.flatMap(texts);
}
const textOf = (node) => texts(node).join('|');

function findAll(node, pred, out = []) {
  if (node && typeof node === 'object') {
    if (pred(node)) out.push(node);
    node.children.forEach((c) => findAll(c, pred, out));
  }
  return out;
}
const byClass = (node, cls) => findAll(node, (n) => (n.props.class || '').split(' ').includes(cls));
const buttonNamed = (node, label) => findAll(node, (n) => n.tag === 'button' && textOf(n) === label)[0];

// ── Fakes ────────────────────────────────────────────────────────────────────────────────────

// A bridge whose answers the test gives: `answers[name]` is a value, a function of the args, or
// {error}. hold(name) keeps answers back until release(name).
function fakeBridge(answers = {}) {
  const calls = [];
  const held = new Map();
  const listeners = {};
  const settle = (name, args, resolve, reject) => {
    const a = answers[name];
    if (a && typeof a === 'object' && 'error' in a) reject(a.error);
    else resolve(typeof a === 'function' ? a(args) : a === undefined ? null : structuredClone(a));
  };
  return {
    calls,
    listeners,
    callsOf: (name) => calls.filter((c) => c.name === name),
    hold(name) { held.set(name, held.get(name) || []); },
    release(name, index = 0) {
      const list = held.get(name) || [];
      const [fn] = list.splice(index, 1);
      fn();
    },
    call(name, args = {}) {
      calls.push({ name, args: structuredClone(args) });
      return new Promise((resolve, reject) => {
        if (held.has(name)) held.get(name).push(() => settle(name, args, resolve, reject));
        else settle(name, args, resolve, reject);
      });
    },
    listen(event, handler) {
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(() => { listeners[event] = listeners[event].filter((h) => h !== handler); });
    },
    emit(event, payload) { (listeners[event] || []).forEach((h) => h(payload)); },
  };
}

function fakeTimers() {
  let next = 1;
  const pending = new Map();
  return {
    pending,
    setTimeout(fn, ms) { const id = next++; pending.set(id, { fn, ms, repeat: false }); return id; },
    setInterval(fn, ms) { const id = next++; pending.set(id, { fn, ms, repeat: true }); return id; },
    clearTimeout(id) { pending.delete(id); },
    clearInterval(id) { pending.delete(id); },
    // Runs every timer due at `ms` (one-shots are removed).
    fire(ms) {
      for (const [id, t] of [...pending]) {
        if (t.ms !== ms) continue;
        if (!t.repeat) pending.delete(id);
        t.fn();
      }
    },
  };
}

function memoryStorage(initial = {}) {
  const data = { ...initial };
  return { data, getItem: (k) => (k in data ? data[k] : null), setItem: (k, v) => { data[k] = String(v); } };
}

const CONFIG = {
  server_url: 'https://print.example.test',
  tokens: [
    { id: 't1', label: 'Kasse', token: 'tenant-1:abcdefghijklmnopqrstuvwxyz', enabled: true },
    { id: 't2', label: 'Lager', token: 'short', enabled: false },
  ],
  auto_start: false,
  minimize_to_tray: true,
};

// document.visibilityState as the page sees it; set() fires visibilitychange.
function fakeVisibility(hidden = false) {
  const watchers = new Set();
  return {
    hidden: () => hidden,
    watch(fn) { watchers.add(fn); return () => watchers.delete(fn); },
    set(value) { hidden = value; watchers.forEach((fn) => fn()); },
    watchers,
  };
}

async function startedApp(answers = {}, storage = memoryStorage(), extra = {}) {
  // The test keeps `answers` and may change them later.
  const defaults = { get_config: CONFIG, get_app_version: '1.0.2', get_autostart_enabled: true };
  for (const [k, v] of Object.entries(defaults)) if (!(k in answers)) answers[k] = v;
  const bridge = fakeBridge(answers);
  const timers = fakeTimers();
  const logged = [];
  const app = ui.createApp({
    bridge, storage, timers, onChange: () => {}, ...extra,
    log: { log: (...a) => logged.push(['log', ...a]), error: (...a) => logged.push(['error', ...a]) },
    now: () => new Date(2025, 4, 1, 9, 30, 0),
  });
  app.start();
  await flush();
  return { app, bridge, timers, storage, logged, page: app.page, a: app.actions };
}

// ── Derivations ──────────────────────────────────────────────────────────────────────────────

test('connection texts and dot states', () => {
  const conn = (n) => ({ ...ui.initialStatus(), connected: true, connections: Array.from({ length: n }, () => ({})) });
  const cases = [
    [conn(1), false, 'Verbunden (1 Token)', 'online', 'Verbunden (1 Token)'],
    [conn(2), false, 'Verbunden (2 Tokens)', 'online', 'Verbunden (2 Tokens)'],
    [conn(0), true, 'Verbunden (0 Tokens)', 'online', 'Verbunden (0 Tokens)'],
    [ui.initialStatus(), true, 'Verbinde...', 'connecting', 'Nicht verbunden'],
    [ui.initialStatus(), false, 'Getrennt', 'offline', 'Nicht verbunden'],
    // Every connection failing reads as a failure, not as connected.
    [{ ...conn(0), connections: [{ connected: true, last_poll_error: 'HTTP error: x' }] }, false,
      'Verbindung gestört', 'failing', 'Verbindung gestört'],
    [{ ...ui.initialStatus(), connections: [{ connected: false, connect_error: 'Invalid token' }] }, false,
      'Verbindung gestört', 'failing', 'Verbindung gestört'],
    [{ ...conn(1), connections: [{ connected: true, last_poll_error: null }, { connected: false, connect_error: 'Invalid token' }] },
      false, 'Verbunden (1 Token)', 'online', 'Verbunden (1 Token)'],
  ];
  for (const [status, connecting, text, dot, headline] of cases) {
    assert.equal(ui.connectionText(status, connecting), text);
    assert.equal(ui.dotState(status, connecting), dot);
    assert.equal(ui.connectionHeadline(status), headline);
  }
});

test('a connection whose last poll failed shows amber with its error and since when', () => {
  const ok = { token_id: 'a', label: 'Kasse', polling: true, jobs_completed: 2, jobs_failed: 0, last_poll_error: null, last_answered_poll: '14:05:09' };
  const failing = { ...ok, token_id: 'b', label: 'Lager', last_poll_error: 'HTTP error: Couldn\'t connect to server', last_answered_poll: '14:05:09' };
  const never = { ...failing, token_id: 'c', label: 'Theke', last_answered_poll: null };
  const status = (connections) => ({ ...ui.initialStatus(), connected: true, polling: true, connections });
  const error = 'HTTP error: Couldn\'t connect to server';
  const cases = [
    [[ok, failing], 'online', ['', error], ['', 'seit 14:05:09']],
    [[failing, never], 'failing', [error, error], ['seit 14:05:09', '']],
    [[ok], 'online', [''], ['']],
  ];
  for (const [connections, dot, errors, since] of cases) {
    const s = status(connections);
    assert.equal(ui.dotState(s, false), dot);
    const view = ui.viewStatus(s);
    const rows = byClass(view, 'conn-row');
    assert.deepEqual(rows.map((row) => textOf(byClass(row, 'conn-error')[0])), errors);
    assert.deepEqual(rows.map((row) => textOf(byClass(row, 'conn-since')[0])), since);
    assert.deepEqual(rows.map((row) => row.props.class.includes('failing')),
      connections.map((c) => c.last_poll_error !== null));
    assert.equal(byClass(view, 'dot-lg')[0].props.class.includes(dot), true);
    // Connected and the last pass's time stay as they are.
    assert.equal(textOf(byClass(view, 'conn-state')[0]), ui.connectionHeadline(s));
  }
});

test('token enabled needs a loaded configuration with an enabled token', () => {
  const cases = [
    [null, false],
    [{ tokens: [] }, false],
    [{ tokens: [{ enabled: false }] }, false],
    [{ tokens: [{ enabled: false }, { enabled: true }] }, true],
  ];
  for (const [config, expected] of cases) assert.equal(ui.tokenEnabled(config), expected, JSON.stringify(config));
});

test('download percentage', () => {
  const cases = [
    [null, null],
    [{ downloaded: 10, total: null }, null],
    [{ downloaded: 10, total: 0 }, null],
    [{ downloaded: 50, total: 200 }, 25],
    [{ downloaded: 1, total: 3 }, 33],
    [{ downloaded: 2, total: 3 }, 67],
    [{ downloaded: 300, total: 200 }, 100],
  ];
  for (const [progress, expected] of cases) assert.equal(ui.progressPercent(progress), expected, JSON.stringify(progress));
});

test('small texts: token preview, last poll, update check', () => {
  assert.equal(ui.tokenPreview('short'), 'short...');
  assert.equal(ui.tokenPreview('tenant-1:abcdefghijklmnopqrstuvwxyz'), 'tenant-1:abcdefghijk...');
  assert.equal(ui.lastPollText(null), '—');
  assert.equal(ui.lastPollText(''), '—');
  assert.equal(ui.lastPollText('14:03:27'), '14:03:27');
  assert.equal(ui.updateCheckText(null), 'Aktuellste Version installiert.');
  assert.equal(ui.updateCheckText({ version: '1.1.0' }), 'Update 1.1.0 verfügbar — siehe Banner oben.');
  assert.equal(ui.hostOf(ui.DEFAULT_SERVER_URL), 'print.quorvane.app');
});

test('the saved configuration keeps every delivered key, server_url included', () => {
  const sent = ui.buildSaveConfig(CONFIG, { autoStart: true, minimizeToTray: false });
  assert.deepEqual(Object.keys(sent), ['server_url', 'tokens', 'auto_start', 'minimize_to_tray']);
  assert.equal(sent.server_url, 'https://print.example.test');
  assert.deepEqual(sent.tokens, CONFIG.tokens);
  assert.equal(sent.auto_start, true);
  assert.equal(sent.minimize_to_tray, false);
});

// ── Bridge ───────────────────────────────────────────────────────────────────────────────────

test('the bridge sends only the keys of the command table and passes error texts unchanged', async () => {
  const sent = [];
  const host = {
    invoke: (name, args) => {
      sent.push([name, args]);
      if (name === 'test_print') return Promise.reject('Spooler error: kaputt');
      if (name === 'get_printers') throw new Error('host broke');
      return Promise.resolve({ ok: name });
    },
    listen: (event, cb) => { cb({ event, payload: { version: '2.0.0' } }); return Promise.resolve(() => 'off'); },
  };
  const bridge = ui.createBridge(() => host);

  assert.deepEqual(await bridge.call('update_token', { id: 'x', enabled: true, label: undefined, extra: 1 }), { ok: 'update_token' });
  assert.deepEqual(sent.at(-1), ['update_token', { id: 'x', enabled: true }]);
  await bridge.call('get_status');
  assert.deepEqual(sent.at(-1), ['get_status', {}]);

  await assert.rejects(bridge.call('test_print', { printerName: 'P' }), (e) => e === 'Spooler error: kaputt');
  await assert.rejects(bridge.call('get_printers'), (e) => e === 'host broke');

  const before = sent.length;
  await assert.rejects(bridge.call('get_Status'), /unknown command/);
  await assert.rejects(bridge.call('toString'), /unknown command/);
  assert.equal(sent.length, before, 'unknown names never reach native code');

  let payload;
  const off = await bridge.listen('update-available', (p) => { payload = p; });
  assert.deepEqual(payload, { version: '2.0.0' });
  assert.equal(off(), 'off');
  await assert.rejects(bridge.listen('update-downloaded', () => {}), /unknown event/);

  const missing = ui.createBridge(() => undefined);
  await assert.rejects(missing.call('get_status'), /unavailable/);
});

test('the command table lists the fifteen commands', () => {
  assert.equal(Object.keys(ui.COMMANDS).length, 15);
  assert.deepEqual(ui.COMMANDS.add_token, ['label', 'token']);
  assert.deepEqual(ui.COMMANDS.test_print, ['printerName']);
  assert.deepEqual([...ui.EVENTS], ['update-available', 'update-progress']);
});

// ── Views ────────────────────────────────────────────────────────────────────────────────────

test('printer rows: badges in order, meta line, the test button of the printer under test', () => {
  const v = {
    loading: false, underTest: 'A', result: { printer: 'A', success: false, message: 'Spooler error: x' },
    printers: [
      { name: 'A', driver: 'D', port: 'usb://a', is_default: true, is_network: true, capabilities: { zpl: true, dpi: 203 } },
      { name: 'B', driver: 'E', port: 'lpd://b', is_default: false, is_network: false, capabilities: { zpl: false, dpi: 600 } },
    ],
  };
  const tree = ui.viewPrinters(v, {});
  const rows = byClass(tree, 'printer-item');
  assert.equal(rows.length, 2);
  assert.deepEqual(byClass(rows[0], 'printer-badge').map(textOf), ['Standard', 'ZPL', 'Netzwerk']);
  assert.equal(byClass(rows[0], 'default').length, 1);
  assert.deepEqual(byClass(rows[1], 'printer-badge'), []);
  assert.equal(textOf(byClass(rows[1], 'printer-meta')[0]), 'E · lpd://b · 600 DPI');
  assert.equal(buttonNamed(rows[0], '...').props.disabled, true);
  assert.equal(buttonNamed(rows[1], 'Test').props.disabled, false);
  assert.equal(textOf(byClass(tree, 'result-box')[0]), 'A: Spooler error: x');
  assert.ok(byClass(tree, 'failure').length === 1);
  assert.match(textOf(tree), /Installierte Drucker \(2\)/);

  assert.equal(textOf(ui.viewPrinters({ ...v, loading: true }, {})), 'Drucker|Drucker werden geladen...');
  assert.match(textOf(ui.viewPrinters({ ...v, printers: [], result: null }, {})),
    /Keine Drucker gefunden\. Stelle sicher, dass Drucker installiert sind\./);
});

test('update banner: notes button, install progress and error line', () => {
  const info = { version: '1.1.0', notes: 'a\nb', date: null };
  const base = { info, installing: false, progress: null, installError: null, notesOpen: false };
  const cases = [
    [base, ['Update auf Version 1.1.0 verfügbar', 'Notizen anzeigen', 'Später', 'Jetzt installieren']],
    [{ ...base, notesOpen: true }, ['Notizen ausblenden', 'a\nb']],
    [{ ...base, info: { ...info, notes: '' } }, ['Später']],
    [{ ...base, installing: true }, ['Lädt …']],
    [{ ...base, installing: true, progress: { downloaded: 42, total: 100 } }, ['Lädt 42 %']],
    [{ ...base, installError: 'Signatur ungültig' }, ['Installation fehlgeschlagen: Signatur ungültig', 'Jetzt installieren']],
  ];
  for (const [state, expected] of cases) {
    const got = texts(ui.viewBanner(state, {}));
    for (const t of expected) assert.ok(got.includes(t), `${t} in ${JSON.stringify(got)}`);
  }
  assert.ok(!texts(ui.viewBanner({ ...base, info: { ...info, notes: '' } }, {})).includes('Notizen anzeigen'));
  assert.ok(!texts(ui.viewBanner({ ...base, installing: true }, {})).includes('Später'));
  assert.equal(byClass(ui.viewBanner({ ...base, installing: true }, {}), 'progress').length, 0);
  const bar = byClass(ui.viewBanner({ ...base, installing: true, progress: { downloaded: 1, total: 4 } }, {}), 'progress-fill');
  assert.equal(bar[0].props.style, 'width: 25%');
  assert.equal(ui.viewBanner({ ...base, info: null }, {}), null);
});

test('history: empty state, then the status answer\'s jobs in their order with pills and reasons', () => {
  assert.match(textOf(ui.viewHistory([])), /Noch keine Druckaufträge in dieser Sitzung\./);
  assert.match(textOf(ui.viewHistory(undefined)), /Noch keine Druckaufträge in dieser Sitzung\./);
  const jobs = [
    { id: '3', title: 'Bon 3', printer: 'Kasse', type: 'receipt', time: '10:02:00', status: 'printing', error: null },
    { id: '2', title: 'Label 2', printer: 'Zebra', type: 'label', time: '10:01:00', status: 'failed', error: 'Kein Drucker gefunden' },
    { id: '1', title: 'Rechnung 1', printer: 'Büro', type: 'invoice', time: '10:00:00', status: 'completed', error: null },
  ];
  const rows = byClass(ui.viewHistory(jobs), 'job-item');
  assert.deepEqual(rows.map((r) => textOf(byClass(r, 'job-title')[0])), ['Bon 3', 'Label 2', 'Rechnung 1']);
  assert.deepEqual(rows.map((r) => textOf(byClass(r, 'job-meta')[0])),
    ['Kasse · receipt · 10:02:00', 'Zebra · label · 10:01:00', 'Büro · invoice · 10:00:00']);
  assert.deepEqual(rows.map((r) => textOf(byClass(r, 'job-status')[0])), ['Druckt...', 'Fehler', 'Gedruckt']);
  assert.deepEqual(rows.map((r) => byClass(r, 'job-status')[0].props.class), ['job-status printing', 'job-status failed', 'job-status completed']);
  assert.deepEqual(rows.map((r) => textOf(byClass(r, 'job-error')[0])), ['', 'Kein Drucker gefunden', '']);
});

test('printers: a print system that does not answer is said, and the last list stays', () => {
  const printer = { name: 'A', driver: 'D', port: 'p', is_default: false, is_network: false, capabilities: { dpi: 300 } };
  const v = { printers: [printer], loading: false, underTest: null, result: null, unreachable: 'Drucksystem nicht erreichbar: CUPS antwortet nicht' };
  const tree = ui.viewPrinters(v, {});
  assert.equal(textOf(byClass(tree, 'unreachable')[0]), 'Drucksystem nicht erreichbar: CUPS antwortet nicht');
  assert.equal(byClass(tree, 'printer-item').length, 1);
  const none = ui.viewPrinters({ ...v, printers: [] }, {});
  assert.doesNotMatch(textOf(none), /Keine Drucker gefunden/);
});

// ── Page controller ──────────────────────────────────────────────────────────────────────────

test('start-up: configuration at once, status every 2000 ms from the first tick, events subscribed', async () => {
  const { bridge, timers, page } = await startedApp({ get_status: { ...ui.initialStatus(), connected: true, connections: [{}] } });
  assert.equal(bridge.callsOf('get_config').length, 1);
  assert.equal(bridge.callsOf('get_status').length, 0, 'no status call at load');
  assert.deepEqual([...timers.pending.values()].map((t) => [t.ms, t.repeat]), [[2000, true]]);
  assert.deepEqual(Object.keys(bridge.listeners).sort(), ['update-available', 'update-progress']);
  assert.equal(page.status.connected, false);
  timers.fire(2000);
  await flush();
  timers.fire(2000);
  await flush();
  assert.equal(bridge.callsOf('get_status').length, 2);
  assert.equal(page.status.connected, true);
});

test('hidden, the status timer pauses; shown again, the status is asked at once, then every 2000 ms', async () => {
  const visibility = fakeVisibility();
  const { bridge, timers, page, app } = await startedApp(
    { get_status: (() => { let n = 0; return () => ({ ...ui.initialStatus(), jobs_completed: ++n }); })() },
    memoryStorage(), { visibility });
  timers.fire(2000);
  await flush();
  assert.equal(page.status.jobs_completed, 1);

  visibility.set(true);
  assert.equal(timers.pending.size, 0, 'no timer while hidden');
  timers.fire(2000);
  assert.equal(bridge.callsOf('get_status').length, 1);

  visibility.set(false);
  await flush();
  assert.equal(bridge.callsOf('get_status').length, 2, 'asked the moment it is shown');
  assert.equal(page.status.jobs_completed, 2);
  assert.deepEqual([...timers.pending.values()].map((t) => [t.ms, t.repeat]), [[2000, true]]);
  visibility.set(false);  // a second "visible" adds no second timer
  assert.equal(timers.pending.size, 1);
  timers.fire(2000);
  await flush();
  assert.equal(page.status.jobs_completed, 3);

  app.stop();
  assert.equal(visibility.watchers.size, 0);
  assert.equal(timers.pending.size, 0);
});

test('a page loaded hidden polls nothing until it is shown', async () => {
  const visibility = fakeVisibility(true);
  const { bridge, timers } = await startedApp({ get_status: ui.initialStatus() }, memoryStorage(), { visibility });
  assert.equal(timers.pending.size, 0);
  visibility.set(false);
  assert.equal(bridge.callsOf('get_status').length, 1);
  assert.equal(timers.pending.size, 1);
});

test('a status answer equal to the shown one renders nothing', async () => {
  let renders = 0;
  const status = { ...ui.initialStatus(), connected: true, last_poll: '10:00:00', connections: [{ token_id: 't1', label: 'Kasse' }] };
  const answers = { get_status: status };
  const { timers } = await startedApp(answers, memoryStorage(), { onChange: () => { renders++; } });
  const cases = [[status, 1], [status, 0], [{ ...status, last_poll: '10:00:02' }, 1], [{ ...status, last_poll: '10:00:02' }, 0]];
  for (const [answer, expected] of cases) {
    answers.get_status = answer;
    const before = renders;
    timers.fire(2000);
    await flush();
    assert.equal(renders - before, expected, JSON.stringify(answer));
  }
});

test('failed loads only reach the console', async () => {
  const { page, logged, timers } = await startedApp({ get_config: { error: 'kaputt' }, get_status: { error: 'weg' } });
  timers.fire(2000);
  await flush();
  assert.equal(page.config, null);
  assert.equal(page.error, null);
  assert.deepEqual(logged.map((l) => l[2]), ['kaputt', 'weg']);
});

test('the error box: set by failures, kept across tabs and saves, cleared by connect and disconnect', async () => {
  const answers = { connect: { error: 'A: Fehler - x\nB: Fehler - y' }, disconnect: { error: 'nope' } };
  const { page, a, bridge, logged } = await startedApp(answers);

  a.connect();
  assert.equal(page.connecting, true);
  await flush();
  assert.equal(page.error, 'A: Fehler - x\nB: Fehler - y');
  assert.equal(page.connecting, false);

  a.selectTab('printers');
  a.selectTab('status');
  assert.equal(page.error, 'A: Fehler - x\nB: Fehler - y', 'tab changes keep the error');

  a.selectTab('settings');
  a.toggleAutoStart();
  a.save();
  await flush();
  assert.equal(page.error, 'A: Fehler - x\nB: Fehler - y', 'a successful save does not clear it');

  answers.connect = 'A: Verbunden';
  bridge.hold('connect');
  a.connect();
  assert.equal(page.error, null, 'a starting connect clears it');
  bridge.release('connect');
  await flush();
  assert.deepEqual(logged.at(-1), ['log', 'Connected:', 'A: Verbunden']);

  a.disconnect();
  await flush();
  assert.equal(page.error, 'nope');
  answers.disconnect = null;
  a.disconnect();
  await flush();
  assert.equal(page.error, null);

  answers.save_config = { error: 'config.json: Zugriff verweigert' };
  a.toggleAutoStart();
  a.save();
  await flush();
  assert.equal(page.error, 'config.json: Zugriff verweigert');
});

test('Speichern sends the delivered configuration with the two switches and runs the saved notice', async () => {
  const { page, a, bridge, timers } = await startedApp();
  a.selectTab('settings');
  await flush();
  const v = page.view;
  assert.equal(v.version, '1.0.2');
  assert.equal(v.autostartRegistered, true);
  assert.equal(bridge.callsOf('get_autostart_enabled').length, 1);
  assert.equal(ui.settingsChanged(v, page.config), false);

  a.toggleAutoStart();
  assert.equal(ui.settingsChanged(v, page.config), true);
  a.toggleAutoStart();
  assert.equal(ui.settingsChanged(v, page.config), false, 'flipping back disables Speichern again');
  a.toggleAutoStart();

  a.save();
  assert.equal(v.savedNotice, true);
  assert.equal(bridge.callsOf('get_autostart_enabled').length, 2, 'queried right after the click');
  const [save] = bridge.callsOf('save_config');
  assert.deepEqual(save.args, { config: { ...CONFIG, auto_start: true } });
  await flush();
  assert.deepEqual(page.config, { ...CONFIG, auto_start: true });
  assert.equal(ui.settingsChanged(v, page.config), false);

  timers.fire(2000);
  await flush();
  assert.equal(v.savedNotice, false);
  assert.equal(bridge.callsOf('get_autostart_enabled').length, 3, 'and again when the notice ends');
});

test('a failed save keeps Speichern enabled and the notice still runs; autostart failure hides the line', async () => {
  const { page, a, timers } = await startedApp({ save_config: { error: 'kaputt' }, get_autostart_enabled: { error: 'x' } });
  a.selectTab('settings');
  await flush();
  const v = page.view;
  assert.equal(v.autostartRegistered, null);
  a.toggleMinimizeToTray();
  a.save();
  await flush();
  assert.equal(v.savedNotice, true);
  assert.equal(ui.settingsChanged(v, page.config), true);
  const tree = ui.viewSettings(v, page.config, a);
  assert.equal(buttonNamed(tree, 'Speichern').props.disabled, false);
  assert.equal(byClass(tree, 'autostart-state').length, 0);
  timers.fire(2000);
  assert.equal(v.savedNotice, false);
});

test('views start afresh at each visit; answers for a left view change nothing shown', async () => {
  const { page, a, bridge } = await startedApp({ get_printers: [{ name: 'P', capabilities: {} }], test_print: 'Testseite gesendet' });
  a.selectTab('printers');
  await flush();
  a.testPrint('P');
  await flush();
  assert.deepEqual(page.view.result, { printer: 'P', success: true, message: 'Testseite gesendet' });
  a.selectTab('history');
  a.selectTab('printers');
  assert.equal(page.view.result, null);
  assert.equal(page.view.loading, true);
  assert.equal(bridge.callsOf('get_printers').length, 2);

  bridge.hold('get_printers');
  a.loadPrinters();
  const stale = page.view;
  a.selectTab('status');
  bridge.release('get_printers');
  await flush();
  assert.equal(page.view, null);
  assert.equal(stale.loading, false);
});

test('overlapping test prints: each button is marked only while its own print runs', async () => {
  const { page, a, bridge } = await startedApp({ get_printers: [], test_print: (args) => `ok ${args.printerName}` });
  a.selectTab('printers');
  await flush();
  bridge.hold('test_print');
  a.testPrint('A');
  a.testPrint('B');
  assert.equal(page.view.underTest, 'B');
  bridge.release('test_print', 0);
  await flush();
  assert.equal(page.view.underTest, 'B', 'A finishing does not free B');
  assert.equal(page.view.result.printer, 'A');
  bridge.release('test_print', 0);
  await flush();
  assert.equal(page.view.underTest, null);
  assert.equal(page.view.result.message, 'ok B');
  assert.deepEqual(bridge.callsOf('test_print').map((c) => c.args), [{ printerName: 'A' }, { printerName: 'B' }]);
});

test('tokens: add trims, errors stay until a later add, toggles and removals reload the configuration', async () => {
  const answers = { add_token: { error: 'Schreiben fehlgeschlagen' }, update_token: null, remove_token: null };
  const { page, a, bridge } = await startedApp(answers);
  a.selectTab('settings');
  await flush();
  const v = page.view;

  a.toggleAddForm();
  a.setLabel('   ');
  a.setToken('tok');
  assert.equal(buttonNamed(ui.viewSettings(v, page.config, a), 'Hinzufügen').props.disabled, true);
  a.addToken();
  assert.equal(v.tokenError, 'Label und Token sind erforderlich');
  assert.equal(bridge.callsOf('add_token').length, 0);

  a.setLabel('  Kasse  2 ');
  a.setToken('\ttenant:x y\n');
  a.addToken();
  await flush();
  assert.deepEqual(bridge.callsOf('add_token')[0].args, { label: 'Kasse  2', token: 'tenant:x y' });
  assert.equal(v.tokenError, 'Schreiben fehlgeschlagen');
  assert.equal(v.formOpen, true);
  assert.equal(v.label, '  Kasse  2 ');

  a.toggleToken(page.config.tokens[1]);
  await flush();
  assert.deepEqual(bridge.callsOf('update_token')[0].args, { id: 't2', enabled: true });
  assert.equal(v.tokenError, 'Schreiben fehlgeschlagen', 'a successful toggle keeps the error');
  a.removeToken(page.config.tokens[0]);
  await flush();
  assert.deepEqual(bridge.callsOf('remove_token')[0].args, { id: 't1' });
  assert.equal(bridge.callsOf('get_config').length, 3);

  a.toggleAddForm();
  assert.equal(v.formOpen, false);
  assert.equal(v.token, '\ttenant:x y\n', 'closing keeps the inputs');
  a.toggleAddForm();
  answers.add_token = { id: 'n', label: 'Kasse  2', token: 'tenant:x y', enabled: true };
  a.addToken();
  await flush();
  assert.deepEqual([v.tokenError, v.formOpen, v.label, v.token], [null, false, '', '']);
  assert.equal(bridge.callsOf('get_config').length, 4);

  answers.update_token = { error: 'Token nicht gefunden' };
  a.toggleToken({ id: 'gone', enabled: true });
  await flush();
  assert.equal(v.tokenError, 'Token nicht gefunden');
});

test('the token rows show the preview, half opacity when disabled, and the empty state', async () => {
  const { page, a } = await startedApp();
  a.selectTab('settings');
  await flush();
  const tree = ui.viewSettings(page.view, page.config, a);
  const rows = byClass(tree, 'token-row');
  assert.deepEqual(rows.map((r) => r.props.class), ['token-row', 'token-row disabled']);
  assert.deepEqual(byClass(tree, 'token-value').map(textOf), ['tenant-1:abcdefghijk...', 'short...']);
  assert.equal(byClass(rows[0], 'toggle')[0].props['aria-checked'], 'true');
  assert.equal(findAll(tree, (n) => n.props.title === 'Token entfernen').length, 2);
  const empty = ui.viewSettings(page.view, { ...page.config, tokens: [] }, a);
  assert.match(textOf(empty), /Noch keine Tokens konfiguriert\.\|Erstelle einen Token/);
});

test('the about box names the configured server, the default one only when none is set', async () => {
  const { page, a } = await startedApp();
  a.selectTab('settings');
  await flush();
  const cases = [
    ['https://print.example.test', 'print.example.test'],
    ['http://127.0.0.1:8080/base/', '127.0.0.1'],
    [undefined, 'print.quorvane.app'],
  ];
  for (const [url, host] of cases) {
    const about = byClass(ui.viewSettings(page.view, { ...page.config, server_url: url }, a), 'about-text')[1];
    assert.equal(textOf(about).split('|')[1], host, String(url));
  }
});

test('the settings tab stays empty until the configuration arrives', async () => {
  const held = fakeBridge({ get_config: CONFIG, get_app_version: '1.0.2', get_autostart_enabled: false });
  held.hold('get_config');
  const app = ui.createApp({ bridge: held, storage: memoryStorage(), timers: fakeTimers(), log: console, onChange: () => {} });
  app.start();
  app.actions.selectTab('settings');
  assert.equal(app.page.view, null);
  assert.equal(byClass(app.render(), 'view-settings').length, 0);
  assert.equal(held.callsOf('get_app_version').length, 0);
  held.release('get_config');
  await flush();
  assert.ok(app.page.view);
  assert.equal(held.callsOf('get_app_version').length, 1);
  assert.equal(byClass(app.render(), 'view-settings').length, 1);
});

test('manual update check: result texts and last check time', async () => {
  const answers = { check_for_update_manual: { version: '1.1.0', notes: '', date: null } };
  const { page, a } = await startedApp(answers);
  a.selectTab('settings');
  await flush();
  const v = page.view;
  a.checkForUpdate();
  assert.equal(v.checking, true);
  await flush();
  assert.equal(v.checkResult, 'Update 1.1.0 verfügbar — siehe Banner oben.');
  const when = v.lastCheck;
  assert.equal(when, new Date(2025, 4, 1, 9, 30, 0).toLocaleString());
  answers.check_for_update_manual = { error: 'Zeitüberschreitung' };
  a.checkForUpdate();
  await flush();
  assert.equal(v.checkResult, 'Update-Check fehlgeschlagen: Zeitüberschreitung');
  assert.equal(v.lastCheck, when);
  assert.equal(v.checking, false);
  answers.check_for_update_manual = null;
  a.checkForUpdate();
  await flush();
  assert.equal(v.checkResult, 'Aktuellste Version installiert.');
});

test('update banner: dismissed versions stay hidden, install failure brings the buttons back', async () => {
  const storage = memoryStorage({ [ui.DISMISSED_KEY]: '1.1.0' });
  const { page, a, bridge } = await startedApp({ install_update: { error: 'Signatur ungültig' } }, storage);
  bridge.emit('update-available', { version: '1.1.0', notes: '', date: null });
  assert.equal(page.update.info, null);
  bridge.emit('update-available', { version: '1.2.0', notes: 'x', date: null });
  assert.equal(page.update.info.version, '1.2.0');

  bridge.emit('update-progress', { downloaded: 5, total: null });
  a.installUpdate();
  assert.equal(page.update.installing, true);
  await flush();
  assert.deepEqual([page.update.installing, page.update.progress, page.update.installError], [false, null, 'Signatur ungültig']);

  a.dismissUpdate();
  assert.equal(storage.data[ui.DISMISSED_KEY], '1.2.0');
  assert.equal(page.update.info, null);
  bridge.emit('update-available', { version: '1.2.0', notes: 'x', date: null });
  assert.equal(page.update.info, null);
});

test('stop unsubscribes both events and ends the status timer', async () => {
  const { app, bridge, timers } = await startedApp();
  app.stop();
  assert.deepEqual(Object.values(bridge.listeners).map((l) => l.length), [0, 0]);
  assert.equal(timers.pending.size, 0);
});
