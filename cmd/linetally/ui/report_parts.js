// Pieces the report's parts share: times as the report writes them, small
// element makers, and the tables, which on a phone turn each row into a
// block of named lines (their cells carry their column's heading) so that
// no table runs past a narrow screen.

import { parseTime } from './util.js';

const stamp = new Intl.DateTimeFormat(undefined, {
  month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23'
});

export function when(value) {
  const d = parseTime(value);
  return d ? stamp.format(d) : '—';
}

export function node(tag, content, cls) {
  const n = document.createElement(tag);
  if (content !== undefined) n.textContent = content;
  if (cls) n.className = cls;
  return n;
}

// `rows`: arrays of cell texts in the order of `headings`.
export function reportTable(headings, rows, cls) {
  const table = node('table', undefined, cls + ' report-cells');
  const head = table.createTHead().insertRow();
  headings.forEach((h) => {
    const th = node('th', h);
    th.scope = 'col';
    head.appendChild(th);
  });
  const body = table.createTBody();
  rows.forEach((cells) => {
    const row = body.insertRow();
    cells.forEach((c, i) => {
      const cell = row.insertCell();
      cell.textContent = c;
      cell.dataset.label = headings[i];
    });
  });
  return table;
}
