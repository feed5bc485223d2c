// Quorvane main window: one page rendered into #root from the page state.
// Layout of this file: the bridge (the only code that talks to native code), pure derivations
// and view functions (state in, element tree out), the page controller (state, actions, calls,
// timers), the DOM patcher, and the start-up. Outside texts (printer names, token labels,
// error texts, release notes) only ever become text nodes or attribute values, never markup.

// ── Bridge ────────────────────────────────────────────────────────────────────────────────────

// The message contract with native code, written once: every command with the argument keys it
// reads, and the two events. Keys not listed here are never sent. The page does not call get_log.
export const COMMANDS = Object.freeze({
  connect: [],
  disconnect: [],
  get_config: [],
  save_config: ['config'],
  add_token: ['label', 'token'],
  update_token: ['id', 'label', 'enabled'],
  remove_token: ['id'],
  get_status: [],
  get_printers: [],
  test_print: ['printerName'],
  get_log: [],
  get_app_version: [],
  get_autostart_enabled: [],
  check_for_update_manual: [],
  install_update: [],
});

export const EVENTS = Object.freeze(['update-available', 'update-progress']);

// Native code rejects with the command's error text; anything else (a thrown Error from a broken
// host) is turned into a text so the page can show every failure the same way.
export function errorText(reason) {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

// `host` returns the native object ({invoke(name, args) -> Promise, listen(event, cb) ->
// Promise<unlisten>}); it is looked up at each use so a host injected after this module loads
// still works.
export function createBridge(host = () => globalThis.__QUORVANE__) {
  const native = () => {
    const h = host();
    if (!h) throw new Error('native bridge unavailable');
    return h;
  };
  return {
    // Resolves with the command's JSON result; rejects with its error text.
    call(name, args = {}) {
      if (!Object.hasOwn(COMMANDS, name)) return Promise.reject(`unknown command: ${name}`);
      const payload = {};
      for (const key of COMMANDS[name]) {
        if (args[key] !== undefined) payload[key] = args[key];
      }
      try {
        return Promise.resolve(native().invoke(name, payload)).catch((r) => Promise.reject(errorText(r)));
      } catch (e) {
        return Promise.reject(errorText(e));
      }
    },
    // The handler receives the event's payload. Resolves with the operation that unsubscribes.
    async listen(event, handler) {
      if (!EVENTS.includes(event)) throw new Error(`unknown event: ${event}`);
      return native().listen(event, (message) => handler(message ? message.payload : undefined));
    },
  };
}

// ── Fixed values and pure derivations ─────────────────────────────────────────────────────────

export const DISMISSED_KEY = 'quorvane.updateDismissed';
export const STATUS_PERIOD_MS = 2000;
export const SAVED_NOTICE_MS = 2000;
export const FOOTER_VERSION = 'Quorvane v1.0.0';
// Same value as the configuration's default server_url; only its host is shown, in the about box.
export const DEFAULT_SERVER_URL = 'https://print.quorvane.app';
export const TABS = Object.freeze([
  ['status', 'Status'],
  ['printers', 'Drucker'],
  ['history', 'Verlauf'],
  ['settings', 'Einstellungen'],
]);

export function initialStatus() {
  return { connected: false, polling: false, jobs_completed: 0, jobs_failed: 0, last_poll: null, connections: [] };
}

export function tokenEnabled(config) {
  return !!config && Array.isArray(config.tokens) && config.tokens.some((t) => t.enabled === true);
}

// A connection whose last poll failed carries that poll's error; a token that could not be
// connected comes with connected false and the registration's error.
export function connectionFails(c) {
  return typeof c.last_poll_error === 'string' || typeof c.connect_error === 'string';
}

export function allFailing(status) {
  const connections = status.connections || [];
  return connections.length > 0 && connections.every(connectionFails);
}

export function dotState(status, connecting) {
  if (allFailing(status)) return 'failing';
  if (status.connected) return 'online';
  return connecting ? 'connecting' : 'offline';
}

export const FAILING_TEXT = 'Verbindung gestört';

function connectedText(status) {
  const n = (status.connections || []).filter((c) => c.connected !== false).length;
  return n === 1 ? `Verbunden (${n} Token)` : `Verbunden (${n} Tokens)`;
}

export function connectionText(status, connecting) {
  if (allFailing(status) && !connecting) return FAILING_TEXT;
  if (status.connected) return connectedText(status);
  return connecting ? 'Verbinde...' : 'Getrennt';
}

export function connectionHeadline(status) {
  if (allFailing(status)) return FAILING_TEXT;
  return status.connected ? connectedText(status) : 'Nicht verbunden';
}

export function connectionSubline(status) {
  if (allFailing(status)) return 'Keine Verbindung zum Dienst — neue Versuche laufen von selbst';
  if (status.connected) return status.polling ? 'Long-Poll aktiv — wartet auf Druckaufträge' : 'Verbunden, Polling pausiert';
  return 'Klicke auf "Verbinden" um zu starten';
}

export function lastPollText(lastPoll) {
  return lastPoll === null || lastPoll === undefined || lastPoll === '' ? '—' : String(lastPoll);
}

export function progressPercent(progress) {
  if (!progress || progress.total === null || progress.total === undefined || progress.total === 0) return null;
  return Math.min(100, Math.round((progress.downloaded / progress.total) * 100));
}

export function tokenPreview(token) {
  return `${Array.from(String(token)).slice(0, 20).join('')}...`;
}

export function settingsChanged(view, config) {
  return !!config && (view.autoStart !== config.auto_start || view.minimizeToTray !== config.minimize_to_tray);
}

// Every key exactly as get_config delivered it, server_url included, so a user's own server is
// kept; only the two switches come from the view.
export function buildSaveConfig(config, view) {
  return { ...config, auto_start: view.autoStart, minimize_to_tray: view.minimizeToTray };
}

export function updateCheckText(info) {
  return info ? `Update ${info.version} verfügbar — siehe Banner oben.` : 'Aktuellste Version installiert.';
}

export function hostOf(url) {
  try {
    return new URL(url).hostname;
  } catch {
    return url;
  }
}

// ── Element trees ─────────────────────────────────────────────────────────────────────────────

// A node is {tag, props, children}; a child is a node or a string (a text node). `key` in props
// makes the patcher build a fresh element instead of reusing one with another key.
export function h(tag, props, ...children) {
  const flat = [];
  const add = (c) => {
    if (c === null || c === undefined || c === false || c === true) return;
    if (Array.isArray(c)) c.forEach(add);
    else flat.push(typeof c === 'object' ? c : String(c));
  };
  children.forEach(add);
  return { tag, props: props || {}, children: flat };
}

// ── Views (pure: state and actions in, tree out) ──────────────────────────────────────────────

function card(title, ...body) {
  return h('div', { class: 'card' }, h('div', { class: 'card-title' }, title), ...body);
}

function headCard(title, button, ...body) {
  return h('div', { class: 'card' },
    h('div', { class: 'card-head' }, h('div', { class: 'card-title' }, title), button),
    ...body);
}

function toggle(on, label, onclick, disabled = false) {
  return h('button', {
    type: 'button', class: on ? 'toggle active' : 'toggle', role: 'switch',
    'aria-checked': on ? 'true' : 'false', 'aria-label': label, disabled, onclick,
  });
}

export function viewHeader(page, a) {
  let button;
  if (page.status.connected) {
    button = h('button', { type: 'button', class: 'btn btn-danger btn-sm', onclick: a.disconnect }, 'Trennen');
  } else {
    button = h('button', {
      type: 'button', class: 'btn btn-primary btn-sm', onclick: a.connect,
      disabled: page.connecting || !tokenEnabled(page.config),
    }, page.connecting ? 'Verbinde...' : 'Verbinden');
  }
  return h('header', { class: 'app-header' },
    h('h1', null, h('span', { class: `status-dot ${dotState(page.status, page.connecting)}` }), 'Quorvane'),
    h('div', { class: 'actions' }, button));
}

export function viewBanner(u, a) {
  if (!u.info) return null;
  const pct = progressPercent(u.progress);
  const hasNotes = typeof u.info.notes === 'string' && u.info.notes !== '';
  return h('div', { class: 'update-banner', role: 'region', 'aria-label': 'Update' },
    h('div', { class: 'update-row' },
      h('span', { class: 'update-icon' }, '⬆️'),
      h('strong', { class: 'update-title' }, `Update auf Version ${u.info.version} verfügbar`),
      hasNotes && h('button', { type: 'button', class: 'link-btn', onclick: a.toggleNotes, 'aria-expanded': u.notesOpen ? 'true' : 'false' },
        u.notesOpen ? 'Notizen ausblenden' : 'Notizen anzeigen'),
      h('span', { class: 'spacer' }),
      u.installing
        ? h('span', { class: 'update-progress-text' }, pct === null ? 'Lädt …' : `Lädt ${pct} %`)
        : [
            h('button', { type: 'button', class: 'btn btn-secondary btn-xs', onclick: a.dismissUpdate }, 'Später'),
            h('button', { type: 'button', class: 'btn btn-primary btn-xs', onclick: a.installUpdate }, 'Jetzt installieren'),
          ]),
    hasNotes && u.notesOpen && h('div', { class: 'update-notes' }, u.info.notes),
    u.installing && pct !== null && h('div', { class: 'progress' },
      h('div', { class: 'progress-fill', style: `width: ${pct}%` })),
    u.installError !== null && h('div', { class: 'update-error' }, `Installation fehlgeschlagen: ${u.installError}`));
}

export function viewTabs(current, a) {
  return h('nav', { class: 'tabs', 'aria-label': 'Ansichten' },
    TABS.map(([id, label]) => h('button', {
      type: 'button', class: id === current ? 'tab active' : 'tab', 'data-tab': id,
      'aria-current': id === current ? 'page' : null, onclick: () => a.selectTab(id),
    }, label)));
}

export function viewFooter(page) {
  return h('footer', { class: 'app-footer' },
    h('span', null, connectionText(page.status, page.connecting)),
    h('span', null, FOOTER_VERSION));
}

function viewConnection(c) {
  if (c.connected === false) {
    return h('div', { class: 'conn-row unconnected' },
      h('span', { class: 'status-dot offline' }),
      h('span', { class: 'conn-label' }, c.label),
      h('span', { class: 'conn-error' }, c.connect_error));
  }
  const failing = typeof c.last_poll_error === 'string';
  return h('div', { class: failing ? 'conn-row failing' : 'conn-row' },
    h('span', { class: `status-dot ${failing ? 'failing' : c.polling ? 'online' : 'offline'}` }),
    h('span', { class: 'conn-label' }, c.label),
    failing && c.last_answered_poll && h('span', { class: 'conn-since' }, `seit ${c.last_answered_poll}`),
    h('span', { class: 'conn-count' }, `${c.jobs_completed} gedruckt`),
    c.jobs_failed > 0 && h('span', { class: 'conn-failed' }, `${c.jobs_failed} fehlgeschlagen`),
    failing && h('span', { class: 'conn-error' }, c.last_poll_error));
}

export function viewStatus(status) {
  const connections = status.connections || [];
  const completed = Number(status.jobs_completed) || 0;
  const failed = Number(status.jobs_failed) || 0;
  const tile = (value, cls, label) => h('div', { class: 'stat-card' },
    h('div', { class: `stat-value ${cls}` }, value), h('div', { class: 'stat-label' }, label));
  return h('div', { class: 'view view-status' },
    card('Verbindung',
      h('div', { class: 'conn-main' },
        h('span', { class: `status-dot dot-lg ${dotState(status, false)}` }),
        h('div', null,
          h('div', { class: 'conn-state' }, connectionHeadline(status)),
          h('div', { class: 'conn-sub' }, connectionSubline(status)))),
      connections.length > 0 && h('div', { class: 'conn-list' }, connections.map(viewConnection))),
    card('Statistik (diese Sitzung)',
      h('div', { class: 'stats-grid' },
        tile(completed, 'success', 'Gedruckt'),
        tile(failed, 'danger', 'Fehlgeschlagen'),
        tile(completed + failed, '', 'Gesamt'),
        tile(lastPollText(status.last_poll), 'small', 'Letzter Poll'))),
    card('So funktioniert Quorvane',
      h('p', { class: 'info-text first' },
        'Quorvane verbindet sich mit deinem Marlesk-Konto und wartet auf Druckaufträge. Sobald du in der VoDe etwas druckst (Rechnungen, Labels, Preisschilder...), wird der Auftrag sofort an diesen Client gesendet und lokal gedruckt.'),
      h('p', { class: 'info-text' },
        h('strong', null, 'Long-Polling:'),
        ' Die Verbindung bleibt offen und liefert neue Aufträge in unter 500ms — so schnell wie ein kostenpflichtiger Cloud-Druckdienst, nur ohne Zusatzkosten.')));
}

export function printerBadges(p) {
  const caps = p.capabilities || {};
  const badges = [];
  if (p.is_default) badges.push(['Standard', 'printer-badge default']);
  if (caps.zpl) badges.push(['ZPL', 'printer-badge']);
  if (p.is_network) badges.push(['Netzwerk', 'printer-badge']);
  return badges;
}

export function viewPrinters(v, a) {
  const hint = card('Hinweis',
    h('p', { class: 'hint-text' },
      'Die hier angezeigten Drucker werden automatisch an Marlesk gemeldet. Du kannst in den VoDe-Einstellungen unter "Druckeinstellungen" festlegen, welcher Drucker für welchen Dokumenttyp verwendet wird.'));
  if (v.loading) {
    return h('div', { class: 'view view-printers' },
      card('Drucker', h('div', { class: 'empty' }, 'Drucker werden geladen...')));
  }
  const r = v.result;
  return h('div', { class: 'view view-printers' },
    headCard(`Installierte Drucker (${v.printers.length})`,
      h('button', { type: 'button', class: 'btn btn-secondary btn-sm', onclick: a.loadPrinters }, 'Aktualisieren'),
      r && h('div', { class: r.success ? 'result-box success' : 'result-box failure', role: 'status' }, `${r.printer}: ${r.message}`),
      typeof v.unreachable === 'string' && h('div', { class: 'result-box failure unreachable', role: 'alert' }, v.unreachable),
      v.printers.length === 0 && typeof v.unreachable === 'string' ? null
      : v.printers.length === 0
        ? h('div', { class: 'empty' }, 'Keine Drucker gefunden. Stelle sicher, dass Drucker installiert sind.')
        : h('div', { class: 'printer-list' },
            v.printers.map((p) => {
              const testing = v.underTest === p.name;
              const dpi = p.capabilities ? p.capabilities.dpi : '';
              return h('div', { class: 'printer-item' },
                h('div', { class: 'printer-info' },
                  h('div', { class: 'printer-name' }, p.name),
                  h('div', { class: 'printer-meta' }, `${p.driver} · ${p.port} · ${dpi} DPI`)),
                h('div', { class: 'printer-actions' },
                  printerBadges(p).map(([text, cls]) => h('span', { class: cls }, text)),
                  h('button', {
                    type: 'button', class: 'btn btn-secondary btn-sm', disabled: testing,
                    'aria-label': `Test ${p.name}`, onclick: () => a.testPrint(p.name),
                  }, testing ? '...' : 'Test')));
            }))),
    hint);
}

export function jobStatusText(status) {
  if (status === 'completed') return 'Gedruckt';
  if (status === 'failed') return 'Fehler';
  return 'Druckt...';
}

// A job of this run as the status answer carries it; a failed one shows why.
export function viewJob(job) {
  const failed = job.status === 'failed' && typeof job.error === 'string' && job.error !== '';
  return h('div', { class: 'job-item' },
    h('div', { class: 'job-info' },
      h('div', { class: 'job-title' }, job.title),
      h('div', { class: 'job-meta' }, `${job.printer} · ${job.type} · ${job.time}`),
      failed && h('div', { class: 'job-error' }, job.error)),
    h('span', { class: `job-status ${job.status}` }, jobStatusText(job.status)));
}

export function viewHistory(jobs) {
  const list = Array.isArray(jobs) ? jobs : [];
  return h('div', { class: 'view view-history' },
    card('Druckaufträge (diese Sitzung)',
      list.length === 0
        ? h('div', { class: 'empty history-empty' },
            h('div', { class: 'empty-icon' }, '🖨️'),
            h('div', null, 'Noch keine Druckaufträge in dieser Sitzung.'),
            h('div', { class: 'empty-small' }, 'Drucke etwas in der Marlesk VoDe — der Auftrag erscheint hier.'))
        : h('div', { class: 'job-list' }, list.map(viewJob))));
}

function viewTokens(v, config, a) {
  const tokens = config.tokens || [];
  const canAdd = v.label.trim() !== '' && v.token.trim() !== '';
  return headCard('Tokens',
    h('button', { type: 'button', class: 'btn btn-primary btn-sm', onclick: a.toggleAddForm, 'aria-expanded': v.formOpen ? 'true' : 'false' },
      v.formOpen ? 'Abbrechen' : '+ Token hinzufügen'),
    h('p', { class: 'hint' },
      'Tokens werden in der Marlesk POS-App erstellt und hier eingegeben. Jeder Token verbindet ein Gerät/Benutzer mit diesem Drucker-Client.'),
    v.tokenError !== null && h('div', { class: 'token-error', role: 'alert' }, v.tokenError),
    v.formOpen && h('form', { class: 'add-form', onsubmit: (e) => { e.preventDefault(); if (canAdd) a.addToken(); } },
      h('label', { class: 'input-group' },
        h('span', null, 'Bezeichnung'),
        h('input', {
          class: 'input', type: 'text', name: 'label', placeholder: 'z.B. POS Tablet 1, Kasse Theke...',
          value: v.label, autocomplete: 'off', oninput: (e) => a.setLabel(e.target.value),
        })),
      h('label', { class: 'input-group' },
        h('span', null, 'Token'),
        h('input', {
          class: 'input mono', type: 'text', name: 'token', placeholder: 'tenant-id:xxxxxxxxxxxx...',
          value: v.token, autocomplete: 'off', spellcheck: 'false', oninput: (e) => a.setToken(e.target.value),
        })),
      h('div', { class: 'form-actions' },
        h('button', { type: 'submit', class: 'btn btn-primary btn-sm', disabled: !canAdd }, 'Hinzufügen'))),
    tokens.length === 0
      ? h('div', { class: 'empty token-empty' }, 'Noch keine Tokens konfiguriert.', h('br'), 'Erstelle einen Token in der POS-App und füge ihn hier hinzu.')
      : h('div', { class: 'token-list' },
          tokens.map((t) => h('div', { class: t.enabled ? 'token-row' : 'token-row disabled' },
            toggle(!!t.enabled, t.label, () => a.toggleToken(t)),
            h('div', { class: 'token-info' },
              h('div', { class: 'token-label' }, t.label),
              h('div', { class: 'token-value' }, tokenPreview(t.token))),
            h('button', {
              type: 'button', class: 'remove-btn', title: 'Token entfernen', 'aria-label': 'Token entfernen',
              onclick: () => a.removeToken(t),
            }, '×')))));
}

export function viewSettings(v, config, a) {
  const registered = v.autostartRegistered === null ? null
    : v.autostartRegistered
      ? h('div', { class: 'autostart-state on' }, '✓ Im Windows-Autostart registriert')
      : h('div', { class: 'autostart-state off' }, 'Nicht im Windows-Autostart');
  const settingRow = (title, sub, extra, on, onclick) => h('div', { class: 'setting-row' },
    h('div', { class: 'setting-text' },
      h('div', { class: 'setting-title' }, title),
      h('div', { class: 'setting-sub' }, sub),
      extra),
    toggle(on, title, onclick));
  return h('div', { class: 'view view-settings' },
    viewTokens(v, config, a),
    card('Anwendung',
      settingRow('Autostart mit Windows', 'Quorvane beim Windows-Start automatisch im Hintergrund starten',
        registered, v.autoStart, a.toggleAutoStart),
      settingRow('Im Hintergrund laufen', 'Beim Schließen in den System-Tray minimieren statt beenden',
        null, v.minimizeToTray, a.toggleMinimizeToTray),
      v.autoStart && v.minimizeToTray && h('div', { class: 'note' },
        h('strong', null, 'Hintergrund-Dienst aktiv:'),
        ' Quorvane startet automatisch mit Windows und läuft unsichtbar im System-Tray. Druckaufträge werden sofort empfangen und ausgeführt — ohne dass ein Fenster offen sein muss.')),
    h('div', { class: 'save-row' },
      v.savedNotice && h('span', { class: 'saved-notice', role: 'status' }, 'Gespeichert!'),
      h('button', { type: 'button', class: 'btn btn-primary', disabled: !settingsChanged(v, config), onclick: a.save }, 'Speichern')),
    card('Updates',
      h('p', { class: 'hint' },
        'Quorvane prüft beim Start und danach alle 6 Stunden automatisch auf neue Versionen. Manueller Check jederzeit möglich.'),
      h('button', { type: 'button', class: 'btn btn-secondary btn-sm', disabled: v.checking, onclick: a.checkForUpdate },
        v.checking ? 'Prüfe …' : 'Jetzt nach Updates suchen'),
      v.checkResult !== null && h('div', { class: 'check-result', role: 'status' }, v.checkResult),
      v.lastCheck !== null && h('div', { class: 'check-time' }, `Letzter Check: ${v.lastCheck}`)),
    card('Über Quorvane',
      h('p', { class: 'about-text' },
        h('strong', null, v.version === '' ? 'Quorvane ' : `Quorvane v${v.version}`),
        ' — Cloud Print Client für Marlesk Warenwirtschaft'),
      h('p', { class: 'about-text' },
        'Verbunden mit: ', hostOf(config.server_url || DEFAULT_SERVER_URL), h('br'),
        '© Quorvane. Alle Rechte vorbehalten.')));
}

export function viewContent(page, a) {
  const v = page.view;
  let body = null;
  if (page.tab === 'status') body = viewStatus(page.status);
  else if (page.tab === 'printers' && v) body = viewPrinters(v, a);
  else if (page.tab === 'history' && v) body = viewHistory(page.status.history);
  else if (page.tab === 'settings' && v && page.config) body = viewSettings(v, page.config, a);
  if (body) body.props.key = `view-${v ? v.id : 'status'}`;
  return h('main', { class: 'app-content' },
    page.error !== null && h('div', { class: 'error-box', role: 'alert' }, page.error),
    body);
}

export function viewApp(page, a) {
  return h('div', { class: 'app' },
    viewHeader(page, a),
    viewBanner(page.update, a),
    viewTabs(page.tab, a),
    viewContent(page, a),
    viewFooter(page));
}

// ── Page controller ───────────────────────────────────────────────────────────────────────────

// deps: bridge (createBridge), storage (getItem/setItem), timers {setTimeout, clearTimeout,
// setInterval, clearInterval}, log {log, error}, now () => Date, onChange () called after every
// state change (the DOM side coalesces renders), visibility {hidden () => bool, watch (fn) => off}
// (optional: without it the page counts as shown).
export function createApp(deps) {
  const { bridge, storage, timers, log, onChange } = deps;
  const now = deps.now || (() => new Date());
  let nextViewId = 1;
  // The last list the print system gave: shown while it does not answer, also on a later visit.
  let lastPrinters = [];
  let statusTimer = null;
  const unlisteners = [];

  const page = {
    tab: 'status',
    status: initialStatus(),
    config: null,
    connecting: false,
    error: null,
    update: { info: null, installing: false, progress: null, installError: null, notesOpen: false },
    view: null,
  };

  const changed = () => onChange();

  function dismissedVersion() {
    try {
      return storage.getItem(DISMISSED_KEY);
    } catch {
      return null;
    }
  }

  // Views: created when their tab becomes current, discarded when another is chosen. Answers for
  // a discarded view still land in its own (now unused) state object and show nowhere.
  function createView(tab) {
    const id = nextViewId++;
    if (tab === 'printers') {
      const v = { id, printers: lastPrinters, loading: true, underTest: null, result: null, unreachable: null };
      loadPrinters(v);
      return v;
    }
    if (tab === 'history') return { id };
    if (tab === 'settings') {
      if (!page.config) return null;  // created once the configuration has arrived
      const v = {
        id, autoStart: page.config.auto_start, minimizeToTray: page.config.minimize_to_tray,
        savedNotice: false, savedTimer: null, autostartRegistered: null,
        formOpen: false, label: '', token: '', tokenError: null,
        checking: false, checkResult: null, lastCheck: null, version: '',
      };
      queryAutostart(v);
      bridge.call('get_app_version').then((r) => { v.version = r === null || r === undefined ? '' : String(r); changed(); },
        () => {});
      return v;
    }
    return null;
  }

  function disposeView(v) {
    if (v && v.savedTimer !== null && v.savedTimer !== undefined) timers.clearTimeout(v.savedTimer);
  }

  function ensureSettingsView() {
    if (page.tab === 'settings' && !page.view && page.config) page.view = createView('settings');
  }

  function loadConfig() {
    bridge.call('get_config').then((r) => {
      page.config = r;
      ensureSettingsView();
      changed();
    }, (e) => log.error('get_config failed:', e));
  }

  // An answer equal to the shown one renders nothing: a hidden window's page costs only its calls.
  function pollStatus() {
    bridge.call('get_status').then((r) => {
      if (JSON.stringify(r) === JSON.stringify(page.status)) return;
      page.status = r;
      changed();
    }, (e) => log.error('get_status failed:', e));
  }

  // The status timer runs only while the page is visible; shown again, the page asks at once, so
  // it never shows an old status.
  const visibility = deps.visibility || { hidden: () => false, watch: () => () => {} };
  let unwatchVisibility = null;
  function startStatusTimer() {
    if (statusTimer === null) statusTimer = timers.setInterval(pollStatus, STATUS_PERIOD_MS);
  }
  function stopStatusTimer() {
    if (statusTimer !== null) timers.clearInterval(statusTimer);
    statusTimer = null;
  }
  function visibilityChanged() {
    if (visibility.hidden()) {
      stopStatusTimer();
    } else if (statusTimer === null) {
      pollStatus();
      startStatusTimer();
    }
  }

  function saveConfig(config) {
    bridge.call('save_config', { config }).then(() => { page.config = config; changed(); },
      (e) => { page.error = e; changed(); });
  }

  function loadPrinters(v) {
    v.loading = true;
    changed();
    bridge.call('get_printers').then((r) => {
      v.printers = Array.isArray(r) ? r : [];
      lastPrinters = v.printers;
      v.unreachable = null;
    }, (e) => {
      log.error('Drucker laden fehlgeschlagen:', e);
      // The command fails only when the print system does not answer; the list stays as it was.
      v.unreachable = e;
    })
      .finally(() => { v.loading = false; changed(); });
  }

  function queryAutostart(v) {
    bridge.call('get_autostart_enabled').then((r) => { v.autostartRegistered = r === true; changed(); },
      () => { v.autostartRegistered = null; changed(); });
  }

  const current = () => page.view;

  const actions = {
    selectTab(tab) {
      if (tab === page.tab) return;
      disposeView(page.view);
      page.tab = tab;
      page.view = null;
      page.view = createView(tab);
      changed();
    },

    connect() {
      page.connecting = true;
      page.error = null;
      changed();
      bridge.call('connect').then((r) => { log.log('Connected:', r); page.error = null; },
        (e) => { page.error = e; })
        .finally(() => { page.connecting = false; changed(); });
    },

    disconnect() {
      bridge.call('disconnect').then(() => { page.error = null; changed(); },
        (e) => { page.error = e; changed(); });
    },

    toggleNotes() {
      page.update.notesOpen = !page.update.notesOpen;
      changed();
    },

    dismissUpdate() {
      const u = page.update;
      if (!u.info) return;
      try {
        storage.setItem(DISMISSED_KEY, u.info.version);
      } catch (e) {
        log.error('storing the dismissed version failed:', errorText(e));
      }
      u.info = null;
      changed();
    },

    installUpdate() {
      const u = page.update;
      u.installing = true;
      u.installError = null;
      changed();
      bridge.call('install_update').catch((e) => {
        u.installError = e;
        u.installing = false;
        u.progress = null;
        changed();
      });
    },

    loadPrinters() {
      const v = current();
      if (v && page.tab === 'printers') loadPrinters(v);
    },

    testPrint(name) {
      const v = current();
      if (!v || page.tab !== 'printers') return;
      v.underTest = name;
      v.result = null;
      changed();
      bridge.call('test_print', { printerName: name })
        .then((r) => { v.result = { printer: name, success: true, message: String(r) }; },
          (e) => { v.result = { printer: name, success: false, message: e }; })
        .finally(() => {
          // A test started meanwhile for another printer keeps its mark until its own answer.
          if (v.underTest === name) v.underTest = null;
          changed();
        });
    },

    toggleAddForm() {
      const v = current();
      v.formOpen = !v.formOpen;
      changed();
    },
    setLabel(text) {
      current().label = text;
      changed();
    },
    setToken(text) {
      current().token = text;
      changed();
    },

    addToken() {
      const v = current();
      const label = v.label.trim();
      const token = v.token.trim();
      if (label === '' || token === '') {
        v.tokenError = 'Label und Token sind erforderlich';
        changed();
        return;
      }
      bridge.call('add_token', { label, token }).then(() => {
        v.label = '';
        v.token = '';
        v.formOpen = false;
        v.tokenError = null;
        changed();
        loadConfig();
      }, (e) => { v.tokenError = e; changed(); });
    },

    toggleToken(t) {
      const v = current();
      bridge.call('update_token', { id: t.id, enabled: !t.enabled }).then(() => loadConfig(),
        (e) => { v.tokenError = e; changed(); });
    },

    removeToken(t) {
      const v = current();
      bridge.call('remove_token', { id: t.id }).then(() => loadConfig(),
        (e) => { v.tokenError = e; changed(); });
    },

    toggleAutoStart() {
      const v = current();
      v.autoStart = !v.autoStart;
      changed();
    },
    toggleMinimizeToTray() {
      const v = current();
      v.minimizeToTray = !v.minimizeToTray;
      changed();
    },

    save() {
      const v = current();
      if (!v || !page.config || !settingsChanged(v, page.config)) return;
      saveConfig(buildSaveConfig(page.config, v));
      v.savedNotice = true;
      if (v.savedTimer !== null) timers.clearTimeout(v.savedTimer);
      v.savedTimer = timers.setTimeout(() => {
        v.savedTimer = null;
        v.savedNotice = false;
        changed();
        queryAutostart(v);
      }, SAVED_NOTICE_MS);
      changed();
      queryAutostart(v);
    },

    checkForUpdate() {
      const v = current();
      v.checking = true;
      v.checkResult = null;
      changed();
      bridge.call('check_for_update_manual').then((r) => {
        v.lastCheck = now().toLocaleString();
        v.checkResult = updateCheckText(r);
      }, (e) => { v.checkResult = `Update-Check fehlgeschlagen: ${e}`; })
        .finally(() => { v.checking = false; changed(); });
    },
  };

  function onUpdateAvailable(info) {
    if (!info || typeof info !== 'object') return;
    if (dismissedVersion() === info.version) return;
    page.update.info = info;
    page.update.installError = null;
    changed();
  }

  function onUpdateProgress(progress) {
    page.update.progress = progress || null;
    changed();
  }

  function subscribe(event, handler) {
    bridge.listen(event, handler).then((off) => { unlisteners.push(off); }, () => {});
  }

  return {
    page,
    actions,
    start() {
      changed();
      loadConfig();
      if (!visibility.hidden()) startStatusTimer();
      unwatchVisibility = visibility.watch(visibilityChanged);
      subscribe('update-available', onUpdateAvailable);
      subscribe('update-progress', onUpdateProgress);
    },
    stop() {
      stopStatusTimer();
      if (unwatchVisibility) unwatchVisibility();
      unwatchVisibility = null;
      disposeView(page.view);
      for (const off of unlisteners.splice(0)) {
        try {
          Promise.resolve(off()).catch(() => {});
        } catch {
          // unsubscribing at unload has nobody to report to
        }
      }
    },
    render: () => viewApp(page, actions),
  };
}

// ── DOM patcher ───────────────────────────────────────────────────────────────────────────────

// Properties set as DOM properties so they reflect live state; everything else is an attribute.
const DOM_PROPS = new Set(['value', 'checked', 'disabled']);

function setProp(el, name, value) {
  if (name === 'key') return;
  if (name.startsWith('on')) {
    el[name] = typeof value === 'function' ? value : null;
  } else if (DOM_PROPS.has(name)) {
    if (name === 'value') {
      const text = value === null || value === undefined ? '' : String(value);
      if (el.value !== text) el.value = text;
    } else {
      el[name] = !!value;
    }
  } else if (value === null || value === undefined || value === false) {
    el.removeAttribute(name);
  } else {
    el.setAttribute(name, String(value));
  }
}

function createDom(node) {
  if (typeof node === 'string') return document.createTextNode(node);
  const el = document.createElement(node.tag);
  for (const [k, v] of Object.entries(node.props)) setProp(el, k, v);
  for (const c of node.children) el.appendChild(createDom(c));
  return el;
}

function sameKind(a, b) {
  if (typeof a === 'string' || typeof b === 'string') return typeof a === typeof b;
  return a.tag === b.tag && a.props.key === b.props.key;
}

function patchNode(parent, el, before, after) {
  if (!sameKind(before, after)) {
    const fresh = createDom(after);
    parent.replaceChild(fresh, el);
    return;
  }
  if (typeof after === 'string') {
    if (before !== after) el.nodeValue = after;
    return;
  }
  for (const k of Object.keys(before.props)) {
    if (!(k in after.props)) setProp(el, k, null);
  }
  for (const [k, v] of Object.entries(after.props)) {
    if (DOM_PROPS.has(k) || before.props[k] !== v) setProp(el, k, v);
  }
  const kids = el.childNodes;
  const common = Math.min(before.children.length, after.children.length);
  for (let i = 0; i < common; i++) patchNode(el, kids[i], before.children[i], after.children[i]);
  for (let i = before.children.length - 1; i >= after.children.length; i--) el.removeChild(kids[i]);
  for (let i = before.children.length; i < after.children.length; i++) el.appendChild(createDom(after.children[i]));
}

export function mount(root, renderTree) {
  let tree = null;
  let pending = false;
  const render = () => {
    pending = false;
    const next = renderTree();
    if (tree === null) {
      root.textContent = '';
      root.appendChild(createDom(next));
    } else {
      patchNode(root, root.firstChild, tree, next);
    }
    tree = next;
  };
  return () => {
    if (pending) return;
    pending = true;
    queueMicrotask(render);
  };
}

// ── Start-up ──────────────────────────────────────────────────────────────────────────────────

function boot() {
  const root = document.getElementById('root');
  let app = null;
  const schedule = mount(root, () => app.render());
  app = createApp({
    bridge: createBridge(),
    // Reading window.localStorage itself can throw where storage is refused; the banner then
    // simply forgets dismissals.
    storage: {
      getItem: (k) => window.localStorage.getItem(k),
      setItem: (k, v) => window.localStorage.setItem(k, v),
    },
    timers: {
      setTimeout: (f, ms) => window.setTimeout(f, ms),
      clearTimeout: (t) => window.clearTimeout(t),
      setInterval: (f, ms) => window.setInterval(f, ms),
      clearInterval: (t) => window.clearInterval(t),
    },
    log: console,
    onChange: schedule,
    visibility: {
      hidden: () => document.visibilityState === 'hidden',
      watch: (fn) => {
        document.addEventListener('visibilitychange', fn);
        return () => document.removeEventListener('visibilitychange', fn);
      },
    },
  });
  window.addEventListener('pagehide', () => app.stop());
  app.start();
}

if (typeof document !== 'undefined' && document.getElementById('root')) boot();
