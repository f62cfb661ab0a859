// The session report's content: a session's figures from the report route
// (times, availability, production or detection, the QA checks) written
// into the nodes given, so that the dashboard's report card and the report's
// own printable page show the same report.

import { text, isObject, parseTime, duration, clockTime, longLabel } from './util.js';
import { checksReport } from './checks_report.js';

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

function counterText(c) {
  if (!isObject(c)) return '—';
  return num(c.start) + ' → ' + num(c.end) + ' (counted ' + num(c.counted) + ')';
}

function rangeText(r, digits) {
  if (!isObject(r)) return '—';
  return 'min ' + num(r.min, digits) + ' · mean ' + num(r.mean, digits) + ' · max ' + num(r.max, digits);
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
    ['Events recorded', num(rep.events), 'events']
  ]));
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
    (Array.isArray(rep.reject_log) ? rep.reject_log : []).forEach((entry) => { logRows.push(['', text(entry)]); });
    body.appendChild(reportTable('Detection', logRows));
  }
  if (isObject(rep.verification)) body.appendChild(checksReport(rep.verification));
}

