// The report's own page (/report, /report?session=<id>): the report of the
// session named, or of the open one without a name, with its trend chart,
// laid out for paper so that it prints as it is, from a browser or headless.

import { el, text, isObject, api, sessionPath } from './util.js';
import { renderReport, siteLine, programLine } from './report_view.js';

const SVG = 'http://www.w3.org/2000/svg';
const WIDTH = 720, HEIGHT = 200, PAD = 36;

function svgNode(tag, attrs) {
  const n = document.createElementNS(SVG, tag);
  Object.entries(attrs).forEach(([k, v]) => n.setAttribute(k, String(v)));
  return n;
}

// The session's trend (the value's mean per time bucket, its lowest and
// highest, the limits as they were set, failed polls as marks at the
// bottom) as a fixed-size drawing that prints as it is shown.
function drawChart(series) {
  const t = Array.isArray(series.t) ? series.t : [];
  const v = Array.isArray(series.v) ? series.v : [];
  const lo = Array.isArray(series.v_min) ? series.v_min : v;
  const hi = Array.isArray(series.v_max) ? series.v_max : v;
  const limits = Array.isArray(series.limits) ? series.limits : [];
  const errors = Array.isArray(series.errors) ? series.errors : [];
  const values = [];
  lo.concat(hi).forEach((x) => { if (typeof x === 'number') values.push(x); });
  limits.forEach((l) => l.slice(1).forEach((x) => { if (typeof x === 'number') values.push(x); }));
  if (t.length === 0 || values.length === 0) return null;
  let min = Math.min(...values), max = Math.max(...values);
  if (max === min) { max += 1; min -= 1; }
  const span = Math.max(1, t[t.length - 1], errors.length ? errors[errors.length - 1] : 0);
  const x = (s) => PAD + (s / span) * (WIDTH - 2 * PAD);
  const y = (val) => HEIGHT - PAD / 2 - ((val - min) / (max - min)) * (HEIGHT - PAD);
  const svg = svgNode('svg', { viewBox: '0 0 ' + WIDTH + ' ' + HEIGHT, role: 'img', 'aria-label': 'Trend over the session' });
  svg.appendChild(svgNode('rect', { x: PAD, y: PAD / 2, width: WIDTH - 2 * PAD, height: HEIGHT - PAD, fill: 'none', stroke: '#999' }));
  [min, max].forEach((val) => {
    const label = svgNode('text', { x: PAD - 4, y: y(val) + 4, 'text-anchor': 'end', 'font-size': 10, fill: '#333' });
    label.textContent = String(Math.round(val * 100) / 100);
    svg.appendChild(label);
  });
  // Limits: each value held from its change to the next change.
  limits.forEach((l, i) => {
    const until = i + 1 < limits.length ? limits[i + 1][0] : span;
    l.slice(1).forEach((val) => {
      if (typeof val !== 'number') return;
      svg.appendChild(svgNode('line', { x1: x(l[0]), x2: x(until), y1: y(val), y2: y(val), stroke: '#b00', 'stroke-dasharray': '4 3' }));
    });
  });
  let band = '', line = '';
  t.forEach((s, i) => {
    if (typeof lo[i] === 'number' && typeof hi[i] === 'number') {
      band += 'M' + x(s).toFixed(1) + ' ' + y(lo[i]).toFixed(1) + 'V' + y(hi[i]).toFixed(1);
    }
    if (typeof v[i] === 'number') line += (line ? 'L' : 'M') + x(s).toFixed(1) + ' ' + y(v[i]).toFixed(1);
  });
  svg.appendChild(svgNode('path', { d: band, stroke: '#9ab', 'stroke-width': 2, fill: 'none' }));
  svg.appendChild(svgNode('path', { d: line, stroke: '#124', 'stroke-width': 1.2, fill: 'none' }));
  errors.forEach((s) => {
    svg.appendChild(svgNode('line', { x1: x(s), x2: x(s), y1: HEIGHT - PAD / 2, y2: HEIGHT - PAD / 2 + 6, stroke: '#b00' }));
  });
  return svg;
}

const params = new URLSearchParams(location.search);
const session = params.get('session') || '';
// ?paper=A4 or ?paper=Letter fixes the paper size, for a print made without
// a print dialog (a headless browser); otherwise the printer's paper is used.
const paper = { a4: 'A4', letter: 'letter' }[(params.get('paper') || '').toLowerCase()];
if (paper && document.styleSheets.length) {
  document.styleSheets[0].insertRule('@page { size: ' + paper + '; }', document.styleSheets[0].cssRules.length);
}
el.reportPrint.addEventListener('click', () => { window.print(); });

// The session being recorded is read through the open session's routes,
// a closed one through its own.
function routesFor(id) {
  const open = { report: '/api/report', series: '/api/series' };
  if (!id) return Promise.resolve(open);
  const closed = { report: sessionPath(id, '/report'), series: sessionPath(id, '/series') };
  return api('GET', '/api/status').then((res) => {
    const device = res.ok && isObject(res.data) && isObject(res.data.device) ? res.data.device : null;
    return device && device.id === id ? open : closed;
  }).catch(() => closed);
}

// The site and line name: set once here, kept by the program, printed at
// the head of every report.
function showSite(name) {
  el.reportSite.textContent = siteLine(name);
  if (document.activeElement !== el.siteName) el.siteName.value = name;
}

el.siteForm.addEventListener('submit', (e) => {
  e.preventDefault();
  el.siteMessage.textContent = 'Saving...';
  fetch('/api/report/site', { method: 'POST', headers: { 'Content-Type': 'text/plain; charset=utf-8' }, body: el.siteName.value })
    .then((res) => res.text().then((body) => {
      if (!res.ok) {
        el.siteMessage.textContent = 'Not saved: ' + body.trim();
        return;
      }
      let saved = '';
      try { saved = text(JSON.parse(body).site); } catch (err) { saved = el.siteName.value.trim(); }
      el.siteMessage.textContent = 'Saved.';
      showSite(saved);
    }))
    .catch(() => { el.siteMessage.textContent = 'Not saved: the program did not answer.'; });
});

const report = (reportURL) => api('GET', reportURL).then((res) => {
  if (!res.ok || !isObject(res.data)) {
    const why = isObject(res.data) ? text(res.data.error) : '';
    el.reportBody.textContent = 'Could not load the report' + (why ? ': ' + why : '.');
    return;
  }
  renderReport(res.data, { title: el.reportTitle, sub: el.reportSub, body: el.reportBody });
  showSite(typeof res.data.site === 'string' ? res.data.site : '');
  document.title = el.reportTitle.textContent;
}).catch(() => { el.reportBody.textContent = 'Could not load the report.'; });

const chart = (seriesURL) => api('GET', seriesURL).then((res) => {
  if (!res.ok || !isObject(res.data)) return;
  const svg = drawChart(res.data);
  if (!svg) return;
  const caption = document.createElement('figcaption');
  caption.textContent = (res.data.type === 'cw3' ? 'Mean weight (g)' : 'Signal') +
    ' over the session: mean line, lowest to highest per interval, limits dashed red, failed polls marked red below.';
  el.reportChart.append(svg, caption);
  el.reportChart.hidden = false;
}).catch(() => { /* the report stands without its chart */ });

// The program's build, printed with the report.
const version = api('GET', '/api/version').then((res) => {
  if (!res.ok || !isObject(res.data)) return;
  el.reportProgram.textContent = programLine(res.data);
}).catch(() => { /* the report stands without it */ });

routesFor(session).then((urls) => Promise.all([report(urls.report), chart(urls.series), version])).then(() => {
  // Marks the page complete, for a print started from outside.
  document.body.dataset.ready = 'true';
});
