// What every module of the page shares: the page's state and the
// announcements between modules, what the page knows of each device type,
// the page's elements by id, checks and conversions of values from the
// server, time formats, the call to the program's own API and the message
// lines under controls.
// Text from the server is always inserted as text, never as markup.

// The page's state, shared by its modules, and the announcements by which a
// module learns what another one received without importing it: the status
// answer and each batch of processed events. A module for a new concern
// listens here and needs no change to the modules that announce.
export const state = {
  stream: null,          // the open EventSource, or null
  streamRetry: 0,        // timer that reopens a stream the browser gave up on
  deviceType: '',        // type code of the session on show ("iq4", "cw3")
  errors: [],            // error list entries, oldest first
  pastView: false,
  pastToken: 0,          // bumps on every entry to or exit from the past view
  pastItem: null,        // the history item the past view shows
  liveToken: 0,          // bumps whenever a live load starts or ends
  liveID: '',            // id of the session the live view shows
  recentPending: false,  // recent events requested, answer not yet processed
  buffered: [],          // stream events that arrived before the recent events
  sections: {},          // command -> newest event with a field list
  valuesAt: 0,           // when the newest values were taken (ms)
  newestID: 0,           // id of the newest live event seen
  lastSeen: 0,           // when the newest live event was taken or arrived (ms)
  offlineSince: 0,       // first failure of the current run of failed polls (ms), 0 when online
  offlineReason: '',
  deviceStatus: null,    // the status answer's "device_status", when the server gives one
  deviceStatusAt: 0,     // when that answer came (ms)
  pollIntervalMs: 10000, // how often the program polls its device
  status: null           // the newest status answer
};

const listeners = {
  // Each status answer, a JSON object: fn(status).
  status: [],
  // Events processed in order, oldest first: fn(events, live, arrived), where
  // `live` is false for a past session's events and `arrived` is when a
  // streamed event reached the page (0 for a list that was asked for).
  events: []
};

export function listen(kind, fn) {
  listeners[kind].push(fn);
}

export function announce(kind, ...args) {
  listeners[kind].forEach((fn) => fn(...args));
}

// Every element with an id, by the id in camel case ("raw-body" is el.rawBody);
// a part fetched on demand adds its own with addElements once it is in the page.
export const el = {};
export function addElements(root) {
  [root, ...root.querySelectorAll('[id]')].forEach((node) => {
    if (node.id) el[node.id.replace(/-([a-z])/g, (m, c) => c.toUpperCase())] = node;
  });
}
addElements(document);

export function own(obj, key) {
  return obj !== null && typeof obj === 'object' && Object.prototype.hasOwnProperty.call(obj, key);
}

export function text(value) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'string') return value;
  if (typeof value === 'object') {
    try { return JSON.stringify(value); } catch (e) { return ''; }
  }
  return String(value);
}

export function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// A device value as a number: devices answer numbers as texts ("0150",
// "501.2"); null when the value is not a plain decimal number.
export function number(value) {
  if (typeof value === 'number') return isFinite(value) ? value : null;
  if (typeof value !== 'string' || !/^\s*[+-]?\d+(\.\d+)?\s*$/.test(value)) return null;
  return Number(value);
}

// Cuts to the first n characters (whole code points) and marks the cut.
export function cut(str, n) {
  const chars = Array.from(str);
  return chars.length > n ? chars.slice(0, n).join('') + '…' : str;
}

export function sessionPath(id, tail) {
  return '/api/devices/' + encodeURIComponent(id) + tail;
}

// ---- times -----------------------------------------------------------------

export const clockFormat = new Intl.DateTimeFormat(undefined, {
  hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23'
});
export const dateFormat = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
const stampFormat = new Intl.DateTimeFormat(undefined, {
  month: 'short', day: 'numeric', year: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23'
});
const minuteFormat = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });

export function parseTime(value) {
  if (typeof value !== 'string' || value === '') return null;
  const d = new Date(value);
  return isNaN(d.getTime()) ? null : d;
}

export function duration(seconds) {
  seconds = Math.max(0, Math.round(seconds));
  if (seconds < 60) return seconds + ' s';
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return minutes + ' min';
  const hours = Math.floor(minutes / 60);
  if (hours < 48) return hours + ' h ' + (minutes % 60) + ' min';
  return Math.floor(hours / 24) + ' d ' + (hours % 24) + ' h';
}

export function clockTime(value) {
  const d = parseTime(value);
  return d ? clockFormat.format(d) : text(value);
}

// Start and end of a session in local time, its duration and its number of events.
export function detailLine(item) {
  const count = typeof item.event_count === 'number' ? item.event_count : 0;
  const start = parseTime(item.connected_at);
  const end = parseTime(item.disconnected_at);
  const parts = [];
  if (start) {
    let range = stampFormat.format(start);
    if (end) {
      range += ' → ' + (dateFormat.format(end) === dateFormat.format(start) ? minuteFormat.format(end) : stampFormat.format(end));
      parts.push(range, duration((end - start) / 1000));
    } else {
      parts.push(range);
    }
  }
  parts.push(count + ' events');
  return parts.join(' · ');
}

// ---- the API and message lines --------------------------------------------

// Sends one request to the program's own API. Resolves with the status and
// the body parsed as JSON (null when it is not JSON); rejects only when the
// request itself fails.
export function api(method, path, body) {
  const options = { method: method, cache: 'no-store' };
  if (body !== undefined) {
    options.headers = { 'Content-Type': 'application/json' };
    options.body = JSON.stringify(body);
  }
  return fetch(path, options).then((res) => res.text().then((raw) => {
    let data = null;
    try { data = raw ? JSON.parse(raw) : null; } catch (e) { data = null; }
    return { ok: res.ok, status: res.status, data: data };
  }));
}

// A new element with its class and text (both optional).
export function make(tag, className, content) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
}

// A module fetched the first time it is needed: most loads of the page never
// open a form or a settings panel, and a phone on the line's Wi-Fi should not
// fetch their code. `load` is the module's import, written where it is needed
// (its path is relative to that module); a failed fetch is tried again on the
// next call.
export function onDemand(load) {
  let loading = null;
  return () => loading || (loading = load().catch((err) => { loading = null; throw err; }));
}

// The style sheet of a part of the page fetched on demand, added once;
// resolves when it applies, so the part is never shown unstyled.
const sheets = {};
export function styleSheet(href) {
  if (!sheets[href]) {
    sheets[href] = new Promise((resolve, reject) => {
      const link = document.createElement('link');
      link.rel = 'stylesheet';
      link.href = href;
      link.onload = resolve;
      link.onerror = () => {
        link.remove();
        delete sheets[href];
        reject(new Error(href + ' not loaded'));
      };
      document.head.append(link);
    });
  }
  return sheets[href];
}

// The markup of a part of the page fetched on demand, kept in a file of its
// own beside index.html: resolves with its nodes, ready to insert.
export function markup(name) {
  return fetch(name).then((res) => {
    if (!res.ok) throw new Error(name + ' not loaded: ' + res.status);
    return res.text();
  }).then((html) => {
    const template = document.createElement('template');
    template.innerHTML = html;
    return template.content;
  });
}

// A <details> panel whose inside comes from a module fetched when the panel
// is first opened: `fill(module, box)` runs then, once; every opening after
// that calls `opened(module)` when given. What the page says when the module
// cannot be fetched goes into the panel itself.
export function panelOnDemand(box, load, fill, opened) {
  const fetchModule = onDemand(load);
  let filled = false;
  box.addEventListener('toggle', () => {
    if (!box.open) return;
    fetchModule().then((module) => {
      if (!filled) {
        filled = true;
        box.querySelector('.panel-trouble')?.remove();
        fill(module, box);
      }
      if (opened) opened(module);
    }).catch(() => {
      if (box.querySelector('.panel-trouble')) return;
      const trouble = document.createElement('p');
      trouble.className = 'msg error panel-trouble';
      trouble.textContent = 'This panel could not be loaded: the program did not answer. Close it and open it again.';
      box.append(trouble);
    });
  });
}

export function setMessage(node, message, kind) {
  node.textContent = message;
  node.className = 'msg' + (kind ? ' ' + kind : '');
}

// ---- device types ------------------------------------------------------------

// Per device type: its labels, its default port and, per command, the fields
// the value table shows in display order. A command with an empty list never
// changes the table.
export const DEVICE_FIELDS = {
  iq4: {
    label: 'Metal Detector',
    port: 10010,
    portHelp: 'Default for LOMA IQ4 metal detectors is 10010.',
    commands: {
      general: [
        { key: 'product_name', label: 'Product' },
        { key: 'accept_count', label: 'Accepts' },
        { key: 'reject_count', label: 'Rejects' },
        { key: 'current_resultant', label: 'Signal' },
        { key: 'threshold', label: 'Threshold' },
        { key: 'machine_status', label: 'Machine Status' },
        { key: 'machine_id', label: 'Machine ID' },
        { key: 'frequency', label: 'Frequency' }
      ],
      contaminants: []
    }
  },
  cw3: {
    label: 'Checkweigher',
    port: 10010,
    portHelp: 'Default for LOMA CW3 checkweighers is 10010.',
    commands: {
      current_stats: [
        { key: 'batch_number', label: 'Batch' },
        { key: 'packs_accepted', label: 'Accepted' },
        { key: 'packs_rejected_total', label: 'Rejected' },
        { key: 'mean_weight', label: 'Mean Weight (g)' },
        { key: 'std_dev', label: 'Std Dev (g)' },
        { key: 't1t2_percent', label: 'T1T2 %' },
        { key: 'metal_count', label: 'Metal Rejects' },
        { key: 'misweigh_rejects', label: 'Misweigh Rejects' }
      ],
      machine: [
        { key: 'identity', label: 'Machine' },
        { key: 'machine_status', label: 'Status' }
      ],
      product_settings: [
        { key: 'product_name', label: 'Product' },
        { key: 'nominal', label: 'Nominal (g)' },
        { key: 'low_reject', label: 'Low Reject (g)' },
        { key: 'high_reject', label: 'High Reject (g)' },
        { key: 'batch_code', label: 'Batch Code' }
      ]
    }
  }
};

// Long labels of past sessions.
export const DEVICE_LABEL = {
  iq4: 'Metal Detector (LOMA IQ4)',
  cw3: 'Checkweigher (LOMA CW3)'
};

export const DEFAULT_PORT = 10010;

// The order of the value table's sections; commands missing here follow.
const SECTION_ORDER = { cw3: ['current_stats', 'product_settings', 'machine'], iq4: ['general'] };
export const SECTION_LABEL = { current_stats: 'Current stats', product_settings: 'Product settings', machine: 'Machine', general: 'General' };

export function shortLabel(type) {
  return own(DEVICE_FIELDS, type) ? DEVICE_FIELDS[type].label : '';
}

export function longLabel(type) {
  if (own(DEVICE_LABEL, type)) return DEVICE_LABEL[type];
  return type ? type : 'Device';
}

export function fieldsFor(type, command) {
  if (!own(DEVICE_FIELDS, type)) return null;
  const commands = DEVICE_FIELDS[type].commands;
  return own(commands, command) ? commands[command] : null;
}

// Commands with a field list for a type, in display order.
export function sectionCommands(type) {
  const commands = DEVICE_FIELDS[type].commands;
  const order = (SECTION_ORDER[type] || []).slice();
  Object.keys(commands).forEach((c) => { if (order.indexOf(c) < 0) order.push(c); });
  return order.filter((c) => commands[c] && commands[c].length);
}
