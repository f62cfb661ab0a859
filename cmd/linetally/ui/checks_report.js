// The QA checks' part of the session report: the record's integrity, each
// check beside what the device counted, corrections, gaps, failures and
// hold windows, the average-quantity rules per checkweigher batch, and a
// sign-off block for the reviewer.

import { text, isObject, parseTime } from './util.js';
import { when, node, reportTable } from './report_parts.js';

function table(headings, rows) {
  return reportTable(headings, rows, 'checks-report-table');
}
const list = (v) => (Array.isArray(v) ? v : []);

const clock = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });

// The schedule at the report's end: the next check of an open session, or
// whether a check was overdue when a closed one ended.
function dueLine(v, open) {
  const due = parseTime(v.due_at);
  if (!due) return '';
  const late = v.overdue === 'amber' || v.overdue === 'red';
  if (open) return 'Next check due ' + clock.format(due) + (late ? ' — overdue' : '');
  return late ? 'When the session ended, the check due at ' + clock.format(due) + ' was overdue.'
    : 'No check was overdue when the session ended.';
}

// `open`: the session is still being recorded.
export function checksReport(v, open) {
  const frag = document.createDocumentFragment();
  frag.appendChild(node('h3', 'QA checks'));
  const integrity = isObject(v.integrity) ? v.integrity : {};
  frag.appendChild(node('p', 'Record: ' + text(integrity.text), integrity.intact === true ? 'checks-intact' : 'checks-broken'));
  frag.appendChild(node('p', 'Check interval: ' + text(v.interval_minutes) + ' min' +
    list(v.interval_changes).map((c) => ' · set to ' + text(c.minutes) + ' min by ' + text(c.who) + ' at ' + when(c.time)).join('')));

  const due = dueLine(v, open);
  if (due) frag.appendChild(node('p', due, v.overdue === 'amber' || v.overdue === 'red' ? 'checks-late' : undefined));

  const checks = list(v.checks);
  if (checks.length === 0) {
    frag.appendChild(node('p', 'No check was recorded in this session.'));
  } else {
    frag.appendChild(table(['Time', 'Who', 'What was tested', 'Outcome', 'Device evidence', 'Corrections'],
      checks.map((c) => [
        when(c.time), text(c.who), text(c.tested) + (c.note ? ' — ' + text(c.note) : ''),
        text(c.outcome) + (c.outcome_now !== c.outcome ? ' (now ' + text(c.outcome_now) + ')' : ''),
        text(c.evidence) + (c.flag ? ' ⚠ ' + text(c.flag) : ''),
        list(c.corrections).map((k) => when(k.time) + ' ' + text(k.who) + ': ' + text(k.outcome) + ' — ' + text(k.reason)).join('; ')
      ])));
  }
  const gaps = list(v.gaps);
  frag.appendChild(node('p', gaps.length === 0 ? 'No gap longer than the interval.' :
    'Gaps longer than the interval: ' + gaps.map((g) => when(g.from) + ' → ' + when(g.to) + ' (' + text(g.minutes) + ' min)').join('; ')));
  const holds = list(v.holds);
  if (holds.length) {
    frag.appendChild(table(['Failed check', 'Hold product from', 'Until', 'Packs (device count)'],
      holds.map((h) => [when(h.failed_at), when(h.from), h.until ? when(h.until) : 'still on hold',
        h.packs === null || h.packs === undefined ? 'not known' : text(h.packs)])));
  } else {
    frag.appendChild(node('p', 'No failed check.'));
  }
  const batches = list(v.average_quantity);
  if (batches.length) {
    frag.appendChild(node('h3', 'Average quantity'));
    const rows = [];
    batches.forEach((b) => list(b.rules).forEach((r) => rows.push([
      text(b.batch), text(r.rule), r.met === true ? 'met' : r.met === false ? 'NOT MET' : 'not known', text(r.figures), text(b.source)
    ])));
    frag.appendChild(table(['Batch', 'Rule', 'Result', 'Figures', 'Counters'], rows));
  }
  const sign = node('div', undefined, 'checks-signoff');
  ['Reviewed by', 'Signature', 'Date'].forEach((label) => {
    const line = node('div');
    line.append(node('span', label), node('span', '', 'checks-signline'));
    sign.appendChild(line);
  });
  frag.appendChild(sign);
  return frag;
}
