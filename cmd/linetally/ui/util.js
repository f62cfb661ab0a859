// What every module of the page shares: the page's state and the
// announcements between modules, the page's elements by id, checks and
// conversions of values from the server, time formats, the call to the
// program's own API and the message lines under controls.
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
  offlineReason: ''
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

// Every element with an id, by the id in camel case ("raw-body" is el.rawBody).
export const el = {};
document.querySelectorAll('[id]').forEach((node) => {
  el[node.id.replace(/-([a-z])/g, (m, c) => c.toUpperCase())] = node;
});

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

export function setMessage(node, message, kind) {
  node.textContent = message;
  node.className = 'msg' + (kind ? ' ' + kind : '');
}
