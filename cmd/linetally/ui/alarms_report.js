// The alarms' part of the session report: each alarm of the session with
// its rule and figure, what was seen, its start, who acknowledged it and
// when, and its end ("still active" while the session records; "no end
// recorded" for a closed session whose program stopped before the end was
// written).

import { text, isObject, parseTime } from './util.js';

const stamp = new Intl.DateTimeFormat(undefined, {
  month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23'
});
function when(value) {
  const d = parseTime(value);
  return d ? stamp.format(d) : '—';
}
function node(tag, content, cls) {
  const n = document.createElement(tag);
  if (content !== undefined) n.textContent = content;
  if (cls) n.className = cls;
  return n;
}

function figureText(a) {
  if (typeof a.figure !== 'number') return '—';
  const unit = text(a.unit);
  return String(a.figure) + (unit === '%' ? ' %' : unit ? ' ' + unit : '');
}

// `part`: the report's "alarms" member; `open`: the session still records.
export function alarmsReport(part, open) {
  const frag = document.createDocumentFragment();
  frag.appendChild(node('h3', 'Alarms'));
  const alarms = Array.isArray(part.alarms) ? part.alarms.filter(isObject) : [];
  if (part.error) frag.appendChild(node('p', 'The alarm record could not be read: ' + text(part.error), 'alarms-report-error'));
  if (alarms.length === 0) {
    if (!part.error) frag.appendChild(node('p', 'No alarm in this session.'));
  } else {
    const table = node('table', undefined, 'report-headed alarms-report-table');
    const head = table.createTHead().insertRow();
    const headings = ['Rule', 'Figure', 'What was seen', 'Started', 'Acknowledged', 'Ended'];
    headings.forEach((h) => {
      const th = node('th', h);
      th.scope = 'col';
      head.appendChild(th);
    });
    const body = table.createTBody();
    alarms.forEach((a) => {
      const row = body.insertRow();
      row.dataset.alarm = String(a.id);
      const ended = a.ended ? when(a.ended) : open ? 'still active' : 'no end recorded';
      [text(a.label), figureText(a), text(a.text), when(a.started),
        a.acknowledged_at ? text(a.acknowledged_by) + ', ' + when(a.acknowledged_at) : 'not acknowledged',
        ended].forEach((c, i) => {
        const cell = row.insertCell();
        cell.textContent = c;
        // On a narrow screen each cell is a line of its own, named by this.
        cell.dataset.label = headings[i];
      });
    });
    frag.appendChild(table);
  }
  const notes = [];
  if (part.left_out > 0) notes.push(String(part.left_out) + ' older alarms not listed');
  if (part.earlier_not_read) notes.push('the record is too long to read from its start: older alarms may be missing');
  if (part.skipped_lines > 0) notes.push(String(part.skipped_lines) + ' damaged lines in the alarm record skipped');
  if (notes.length) frag.appendChild(node('p', notes.join(' · ')));
  return frag;
}
