// The trend chart of a session: CW3 mean weight against nominal and the
// reject limits, IQ4 signal and its average, and rejects per poll below,
// drawn as SVG from the series route of the open or of a closed session.

import { el, isObject, clockFormat, api } from './util.js';

const CHART_REFRESH_MS = 30000;  // the live chart is reloaded this often
const GAP_SECONDS = 30;          // points further apart are not joined
const SVG_NS = 'http://www.w3.org/2000/svg';

let chartURL = '';
let chartTimer = 0;

function svg(name, attrs, parent) {
  const node = document.createElementNS(SVG_NS, name);
  Object.keys(attrs).forEach((k) => node.setAttribute(k, attrs[k]));
  if (parent) parent.appendChild(node);
  return node;
}

export function stopChart() {
  clearInterval(chartTimer);
  chartTimer = 0;
  chartURL = '';
  el.chartCard.hidden = true;
}

// Shows the series at `url`; a live chart is reloaded every CHART_REFRESH_MS.
export function startChart(url, live) {
  stopChart();
  chartURL = url;
  loadChart(url);
  if (live) chartTimer = setInterval(() => loadChart(url), CHART_REFRESH_MS);
}

function loadChart(url) {
  api('GET', url).then((res) => {
    if (chartURL !== url || !res.ok || !isObject(res.data)) return;
    drawChart(res.data);
  }).catch(() => { /* the chart stays as it is */ });
}

function fmt(v) {
  return Math.abs(v) >= 1000 || v === Math.round(v) ? String(Math.round(v)) : v.toFixed(Math.abs(v) < 10 ? 2 : 1);
}

// Rejects per poll from a device counter; a counter that goes down was reset.
function perPoll(counter) {
  let out = [];
  let prev = null;
  counter.forEach((v) => {
    if (typeof v !== 'number') { out.push(0); return; }
    out.push(prev === null ? 0 : (v >= prev ? v - prev : v));
    prev = v;
  });
  return out;
}

function drawChart(series) {
  let cw3 = series.type === 'cw3';
  let t = Array.isArray(series.t) ? series.t : [];
  let v = Array.isArray(series.v) ? series.v : [];
  let a = Array.isArray(series.a) ? series.a : [];
  let limits = Array.isArray(series.limits) ? series.limits : [];
  let errors = Array.isArray(series.errors) ? series.errors : [];
  let rejects = perPoll(Array.isArray(series.r) ? series.r : []);
  el.chartCard.hidden = false;
  el.chartTitle.textContent = cw3 ? 'Mean weight and rejects' : 'Signal and rejects';
  el.chartLegend.textContent = '';
  let legend = cw3
    ? [['Mean weight (g)', '#D97757'], ['Nominal', '#2e7d32'], ['Low / high reject', '#d32f2f'], ['Rejects per poll', '#58534D']]
    : [['Signal', '#D97757'], ['Average signal', '#E8A547'], ['Rejects per poll', '#58534D']];
  legend.forEach((item) => {
    let span = document.createElement('span');
    let key = document.createElement('i');
    key.style.background = item[1];
    span.appendChild(key);
    span.appendChild(document.createTextNode(item[0]));
    el.chartLegend.appendChild(span);
  });
  el.chartBox.textContent = '';
  if (!t.length) {
    let empty = document.createElement('div');
    empty.className = 'chart-empty';
    empty.textContent = 'No values to chart yet.';
    el.chartBox.appendChild(empty);
    return;
  }
  // Drawn at the box's own width, so that labels keep their size on a phone.
  let W = Math.max(300, Math.min(1200, Math.round(el.chartBox.clientWidth) || 800));
  let H = 280, L = 52, R = 10, T = 10, MID = 180, BOT = 250;
  let t0 = Number(series.t0) || 0;
  let tmin = t[0], tmax = t[t.length - 1];
  errors.forEach((e) => { tmin = Math.min(tmin, e); tmax = Math.max(tmax, e); });
  if (tmax === tmin) tmax = tmin + 10;
  let values = v.concat(a).filter((x) => { return typeof x === 'number'; });
  limits.forEach((l) => { l.slice(1).forEach((x) => { if (typeof x === 'number') values.push(x); }); });
  let ymin = values.length ? Math.min.apply(null, values) : 0;
  let ymax = values.length ? Math.max.apply(null, values) : 1;
  if (ymax === ymin) { ymax += 1; ymin -= 1; }
  let pad = (ymax - ymin) * 0.08;
  ymin -= pad; ymax += pad;
  let x = (s) => { return L + (s - tmin) / (tmax - tmin) * (W - L - R); };
  let y = (val) => { return T + (ymax - val) / (ymax - ymin) * (MID - T); };
  let root = svg('svg', { viewBox: '0 0 ' + W + ' ' + H, class: 'chart-svg', role: 'img',
    'aria-label': el.chartTitle.textContent, 'data-points': String(t.length) });
  svg('rect', { x: L, y: T, width: W - L - R, height: MID - T, fill: '#fff', stroke: '#e5e2dc' }, root);
  errors.forEach((e) => {
    svg('rect', { x: x(e) - 1, y: T, width: 2, height: MID - T, fill: 'rgba(211,47,47,0.25)', class: 'chart-error' }, root);
  });
  function line(list, color, name, dash) {
    let d = '';
    let prevT = null;
    for (let i = 0; i < list.length; i++) {
      if (typeof list[i] !== 'number') { prevT = null; continue; }
      let joined = prevT !== null && t[i] - prevT <= GAP_SECONDS;
      d += (joined ? 'L' : 'M') + x(t[i]).toFixed(1) + ' ' + y(list[i]).toFixed(1);
      prevT = t[i];
    }
    let attrs = { d: d, fill: 'none', stroke: color, 'stroke-width': 2, 'data-series': name };
    if (dash) attrs['stroke-dasharray'] = dash;
    svg('path', attrs, root);
    // A point joined to no other would not show as a line: mark it.
    let moves = d.match(/[ML][^ML]*/g) || [];
    moves.forEach((m, k) => {
      if (m[0] !== 'M' || (moves[k + 1] && moves[k + 1][0] === 'L')) return;
      let xy = m.slice(1).split(' ');
      svg('circle', { cx: xy[0], cy: xy[1], r: 3, fill: color }, root);
    });
  }
  if (cw3) {
    [[1, '#2e7d32', 'nominal'], [2, '#d32f2f', 'low'], [3, '#d32f2f', 'high']].forEach((spec) => {
      let d = '';
      limits.forEach((l, i) => {
        if (typeof l[spec[0]] !== 'number') return;
        let end = i + 1 < limits.length ? limits[i + 1][0] : tmax;
        d += 'M' + x(Math.max(l[0], tmin)).toFixed(1) + ' ' + y(l[spec[0]]).toFixed(1) + 'H' + x(end).toFixed(1);
      });
      svg('path', { d: d, fill: 'none', stroke: spec[1], 'stroke-width': 1.5, 'stroke-dasharray': '6 4', 'data-series': spec[2] }, root);
    });
    line(v, '#D97757', 'mean_weight');
  } else {
    line(a, '#E8A547', 'average');
    line(v, '#D97757', 'signal');
  }
  let label = (px, py, str, anchor, cls) => {
    let node = svg('text', { x: px, y: py, 'font-size': 12, fill: '#58534D', 'text-anchor': anchor || 'end', class: cls || '' }, root);
    node.textContent = str;
  };
  label(L - 6, T + 10, fmt(ymax - pad), 'end', 'chart-ymax');
  label(L - 6, MID, fmt(ymin + pad), 'end', 'chart-ymin');
  let rmax = Math.max.apply(null, rejects.concat([1]));
  let barW = Math.max(1, (W - L - R) / Math.max(t.length, 1) * 0.8);
  rejects.forEach((r, i) => {
    if (r <= 0) return;
    let h = r / rmax * (BOT - MID - 10);
    svg('rect', { x: (x(t[i]) - barW / 2).toFixed(1), y: (BOT - h).toFixed(1), width: barW.toFixed(1), height: h.toFixed(1),
      fill: '#58534D', class: 'chart-reject', 'data-rejects': String(r) }, root);
  });
  svg('line', { x1: L, x2: W - R, y1: BOT, y2: BOT, stroke: '#e5e2dc' }, root);
  label(L - 6, MID + 20, String(rmax), 'end', 'chart-rmax');
  label(L - 6, BOT, '0', 'end');
  [tmin, (tmin + tmax) / 2, tmax].forEach((s, i) => {
    label(x(s), H - 8, clockFormat.format(new Date((t0 + s) * 1000)).slice(0, 5), ['start', 'middle', 'end'][i], 'chart-time');
  });
  el.chartBox.appendChild(root);
}
