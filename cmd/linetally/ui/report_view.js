// The session report's content: a session's figures from the report route
// (times, availability, production or detection, the QA checks) written
// into the nodes given, so that the dashboard's report card and the report's
// own printable page show the same report.

import { text, isObject, parseTime, duration, clockTime, longLabel } from './util.js';
import { checksReport } from './checks_report.js';
import { alarmsReport } from './alarms_report.js';

const longFormat = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23'
});

function longTime(value) {
  const d = parseTime(value);
  return d ? longFormat.format(d) : '—';
}

function num(value, digits) {
  if (typeof value !== 'number') return '—';
  return digits === undefined ? String(value) : value.toFixed(digits);
}

function reportTable(title, rows) {
  const frag = document.createDocumentFragment();
  const h = document.createElement('h3');
  h.textContent = title;
  frag.appendChild(h);
  const table = document.createElement('table');
  rows.forEach((r) => {
    const tr = document.createElement('tr');
    const th = document.createElement('th');
    th.scope = 'row';
    th.textContent = r[0];
    const td = document.createElement('td');
    td.textContent = r[1];
    if (r[2]) td.dataset.key = r[2];
    tr.appendChild(th);
    tr.appendChild(td);
    table.appendChild(tr);
  });
  frag.appendChild(table);
  return frag;
}

// A table with a heading row, repeated on each printed page.
function headedTable(headings, rows) {
  const table = document.createElement('table');
  table.className = 'report-headed';
  const head = table.createTHead().insertRow();
  headings.forEach((h) => {
    const th = document.createElement('th');
    th.scope = 'col';
    th.textContent = h;
    head.appendChild(th);
  });
  const tbody = table.createTBody();
  rows.forEach((cells) => {
    const tr = tbody.insertRow();
    cells.forEach((c) => { tr.insertCell().textContent = c; });
  });
  return table;
}

// A reject log record's fields: separated by spaces, the last one taking
// the rest of the text.
function splitFields(entry, count) {
  const parts = entry.split(' ');
  const head = parts.slice(0, count - 1);
  while (head.length < count - 1) head.push('');
  return head.concat([parts.slice(count - 1).join(' ')]);
}

function timeZone() {
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone || 'local time';
  const minutes = -new Date().getTimezoneOffset();
  const sign = minutes < 0 ? '-' : '+';
  const abs = Math.abs(minutes);
  return zone + ' (UTC' + sign + String(Math.floor(abs / 60)).padStart(2, '0') + ':' + String(abs % 60).padStart(2, '0') + ')';
}

function counterText(c) {
  if (!isObject(c)) return '—';
  return num(c.start) + ' → ' + num(c.end) + ' (counted ' + num(c.counted) + ')';
}

function rangeText(r, digits) {
  if (!isObject(r)) return '—';
  return 'min ' + num(r.min, digits) + ' · mean ' + num(r.mean, digits) + ' · max ' + num(r.max, digits);
}

// The site and line name as the report's head shows it.
export function siteLine(name) {
  return 'Site / line: ' + (name || 'not set');
}

// The program's build as the report's head shows it, from /api/version.
export function programLine(version) {
  return isObject(version) ? 'Tessaline Reader (linetally) ' + text(version.version) + ', built ' + text(version.build_time) : '';
}

// Writes report `rep` into `into`: {title, sub, body} elements.
export function renderReport(rep, into) {
  const session = isObject(rep.session) ? rep.session : {};
  const type = text(session.type);
  const start = parseTime(session.connected_at);
  const end = parseTime(session.disconnected_at) || parseTime(rep.last_event);
  into.title.textContent = 'Session report — ' + (text(session.ip) || 'Device') + ' · ' + longLabel(type);
  into.sub.textContent = 'Session ' + text(session.id) + ' · printed ' + longFormat.format(new Date());
  const body = into.body;
  body.textContent = '';
  const list = (value) => { return Array.isArray(value) && value.length ? value.join(', ') : '—'; };
  body.appendChild(reportTable('Session', [
    ['Device', (text(session.ip) || '—') + ' · ' + longLabel(type)],
    ['Products', list(rep.products), 'products'],
    ['Batch codes', list(rep.batch_codes), 'batch_codes'],
    ['Start', longTime(session.connected_at), 'start'],
    ['End', session.disconnected_at ? longTime(session.disconnected_at) : 'still recording (last event ' + longTime(rep.last_event) + ')', 'end'],
    ['Duration', start && end ? duration((end - start) / 1000) : '—', 'duration'],
    ['Polls', num(rep.polls), 'polls'],
    ['Failed polls', num(rep.failed_polls), 'failed_polls'],
    ['Events recorded', num(rep.events), 'events'],
    ['Times shown in', timeZone(), 'time_zone']
  ]));
  const settings = Array.isArray(rep.device_settings) ? rep.device_settings.filter(isObject) : [];
  if (settings.length) {
    body.appendChild(reportTable('Device (as it answered)', settings.map((s) => [
      text(s.label),
      (s.value === null || s.value === undefined ? 'not answered' : text(s.value)) +
        (s.changes > 0 ? ' (changed ' + num(s.changes) + (s.changes === 1 ? ' time' : ' times') + ' during the session; last value shown)' : '')
    ])));
  }
  const offline = Array.isArray(rep.offline_periods) ? rep.offline_periods : [];
  const restarts = Array.isArray(rep.restarts) ? rep.restarts : [];
  const rows = [
    ['Offline periods', num(rep.offline_count) + ' · total ' + duration(Number(rep.offline_seconds) || 0), 'offline'],
  ];
  offline.forEach((p) => {
    rows.push(['', longTime(p.from) + ' → ' + clockTime(p.to) + ' · ' + num(p.failed_polls) + ' failed polls' + (p.ongoing ? ' · still offline' : '')]);
  });
  const logged = rep.restarts_from === 'run log';
  rows.push(['Program restarts', num(rep.restart_count) + (logged ? ' (from the program\'s run log)' : ' (judged from gaps between events)'), 'restarts']);
  if (logged) {
    (Array.isArray(rep.program_starts) ? rep.program_starts : []).forEach((p) => {
      rows.push(['', 'started ' + longTime(p.time) + ' · ' + (p.after_ordered_stop ? 'after an ordered stop' :
        'the run before ended without an ordered stop (killed, crashed or power lost)')]);
    });
  } else {
    restarts.forEach((p) => {
      rows.push(['', longTime(p.from) + ' → ' + clockTime(p.to) + ' · ' + duration((parseTime(p.to) - parseTime(p.from)) / 1000)]);
    });
  }
  body.appendChild(reportTable('Availability', rows));
  if (type === 'cw3') {
    body.appendChild(reportTable('Production', [
      ['Accepted packs', counterText(rep.accepted), 'accepted'],
      ['Rejected packs', counterText(rep.rejected), 'rejected'],
      ['Rejects per 1000', num(rep.rejects_per_1000, 1), 'rejects_per_1000'],
      ['Mean weight (g)', rangeText(rep.mean_weight, 2), 'mean_weight'],
      ['Std dev (g)', rangeText(rep.std_dev, 2), 'std_dev'],
      ['T1T2 %', rangeText(rep.t1t2_percent, 2), 't1t2_percent']
    ]));
  } else {
    const logRows = [
      ['Accepts', counterText(rep.accepts), 'accepts'],
      ['Rejects', counterText(rep.rejects), 'rejects'],
      ['Highest signal', num(rep.highest_signal), 'highest_signal'],
      ['Reject log entries', num(rep.reject_log_count), 'reject_log_count']
    ];
    body.appendChild(reportTable('Detection', logRows));
    const entries = Array.isArray(rep.reject_log) ? rep.reject_log : [];
    const headings = Array.isArray(rep.reject_log_headings) ? rep.reject_log_headings.map(text) : [];
    if (entries.length && headings.length) {
      body.appendChild(headedTable(headings, entries.map((entry) => splitFields(text(entry), headings.length))));
    } else {
      entries.forEach((entry) => { body.appendChild(document.createTextNode(text(entry) + '\n')); });
    }
  }
  if (isObject(rep.alarms)) body.appendChild(alarmsReport(rep.alarms, !session.disconnected_at));
  if (isObject(rep.verification)) body.appendChild(checksReport(rep.verification, !session.disconnected_at));
}

