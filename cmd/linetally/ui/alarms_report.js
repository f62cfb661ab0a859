// The alarms' part of the session report: each alarm of the session with
// its rule and figure, what was seen, its start, who acknowledged it and
// when, and its end ("still active" while the session records; "no end
// recorded" for a closed session whose program stopped before the end was
// written).

import { text, isObject } from './util.js';
import { when, node, reportTable } from './report_parts.js';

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
    const headings = ['Rule', 'Figure', 'What was seen', 'Started', 'Acknowledged', 'Ended'];
    const rows = alarms.map((a) => {
      const ended = a.ended ? when(a.ended) : open ? 'still active' : 'no end recorded';
      return [text(a.label), figureText(a), text(a.text), when(a.started),
        a.acknowledged_at ? text(a.acknowledged_by) + ', ' + when(a.acknowledged_at) : 'not acknowledged',
        ended];
    });
    const table = reportTable(headings, rows, 'report-headed alarms-report-table');
    alarms.forEach((a, i) => { table.tBodies[0].rows[i].dataset.alarm = String(a.id); });
    frag.appendChild(table);
  }
  const notes = [];
  if (part.left_out > 0) notes.push(String(part.left_out) + ' older alarms not listed');
  if (part.earlier_not_read) notes.push('the record is too long to read from its start: older alarms may be missing');
  if (part.skipped_lines > 0) notes.push(String(part.skipped_lines) + ' damaged lines in the alarm record skipped');
  if (notes.length) frag.appendChild(node('p', notes.join(' · ')));
  return frag;
}
