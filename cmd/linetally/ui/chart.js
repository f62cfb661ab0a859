// The trend chart of a session, drawn as SVG from the series route of the
// open or of a closed session: CW3 mean weight against nominal and the
// reject limits, IQ4 signal and its average against the threshold, and
// rejects per poll below. Limit lines carry their values, the value axis
// always takes them in, and axis labels are never repeated. The live chart
// is loaded once and then grows with the events of the live stream.

import { el, isObject, number, clockFormat, api, listen } from './util.js';

const GAP_SECONDS = 30;          // points further apart are not joined
const SVG_NS = 'http://www.w3.org/2000/svg';
// Steps of the time axis, in seconds.
const TIME_STEPS = [10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 604800];
const dayFormat = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });
const COLOR = { value: '#D97757', average: '#E8A547', nominal: '#2e7d32', limit: '#d32f2f', rejects: '#58534D' };

let chartURL = '';
let series = null;     // the series on show
let live = false;      // whether live events extend it
let held = [];         // live events that came before the series

function svg(name, attrs, parent) {
  const node = document.createElementNS(SVG_NS, name);
  Object.keys(attrs).forEach((k) => node.setAttribute(k, attrs[k]));
  if (parent) parent.appendChild(node);
  return node;
}

// Loads the chart again, after live events may have been missed.
export function reloadChart() {
  if (chartURL) startChart(chartURL, live);
}

export function stopChart() {
  chartURL = '';
  series = null;
  live = false;
  held = [];
  el.chartCard.hidden = true;
}

// Shows the series at `url`; with `follow`, the events of the live stream
// extend it.
export function startChart(url, follow) {
  stopChart();
  chartURL = url;
  live = follow;
  api('GET', url).then((res) => {
    if (chartURL !== url || !res.ok || !isObject(res.data)) return;
    series = res.data;
    ['t', 'v', 'a', 'r', 'limits', 'errors'].forEach((k) => { if (!Array.isArray(series[k])) series[k] = []; });
    series.t0 = Number(series.t0) || 0;
    // Rejects per point: counted by the server per time bucket, or here from
    // the device's counter.
    if (!Array.isArray(series.rj)) series.rj = perPoll(series.r);
    const pending = held;
    held = [];
    extend(pending);
    drawChart();
  }).catch(() => { /* the chart stays as it is */ });
}

const lastOf = (list) => (list.length ? list[list.length - 1] : -Infinity);

// Adds the live events that the series does not hold yet, as the series
// route would have; whether any was added.
function extend(events) {
  if (!series) return false;
  const { t, errors, limits } = series;
  const cw3 = series.type === 'cw3';
  let changed = false;
  events.forEach((ev) => {
    const ms = Date.parse(ev.timestamp);
    if (isNaN(ms)) return;
    // The answer names the newest event it read; without that, times decide.
    const byID = typeof series.last_id === 'number' && typeof ev.id === 'number';
    if (byID && ev.id <= series.last_id) return;
    if (byID) series.last_id = ev.id;
    const after = (list) => byID || Math.floor(ms / 1000) - series.t0 > lastOf(list);
    if (!t.length && !errors.length && !limits.length) series.t0 = Math.floor(ms / 1000);
    const s = Math.floor(ms / 1000) - series.t0;
    const data = isObject(ev.data) ? ev.data : {};
    if (ev.success !== true) {
      if (after(errors)) {
        errors.push(s);
        changed = true;
      }
      return;
    }
    if (ev.command === (cw3 ? 'product_settings' : 'general') && s >= lastOf(limits.map((l) => l[0]))) {
      const values = cw3 ? [data.nominal, data.low_reject, data.high_reject].map(number) : [number(data.threshold)];
      const last = lastOf(limits);
      if (last === -Infinity || last.slice(1).join() !== values.join()) {
        limits.push([s].concat(values));
        changed = true;
      }
    }
    if (ev.command === (cw3 ? 'current_stats' : 'general') && after(t)) {
      const counter = number(cw3 ? data.packs_rejected_total : data.reject_count);
      const prev = series.r.filter((r) => typeof r === 'number').pop();
      t.push(s);
      series.v.push(number(cw3 ? data.mean_weight : data.current_resultant));
      if (!cw3) series.a.push(number(data.avg_resultant_all));
      series.r.push(counter);
      series.rj.push(counter === null || prev === undefined ? 0 : counter >= prev ? counter - prev : counter);
      changed = true;
    }
  });
  return changed;
}

listen('events', (events, isLive) => {
  if (!isLive || !live) return;
  if (!series) {
    held = held.concat(events);
    return;
  }
  if (extend(events)) drawChart();
});

// Rejects per poll from a device counter; a counter that goes down was reset.
function perPoll(counter) {
  const out = [];
  let prev = null;
  counter.forEach((v) => {
    if (typeof v !== 'number') { out.push(0); return; }
    out.push(prev === null ? 0 : (v >= prev ? v - prev : v));
    prev = v;
  });
  return out;
}

// Rejects counted over the series on show (the whole session when it is
// the live one); null before it is loaded.
export function rejectsCounted() {
  return series ? series.rj.reduce((sum, r) => sum + (Number(r) || 0), 0) : null;
}

// A step of 1, 2 or 5 times a power of ten, near `raw`.
function niceStep(raw) {
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  const f = raw / power;
  return (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10) * power;
}

// Labels of the time axis at `ticks` (seconds since the epoch): the clock
// time, with seconds when the step needs them, and the day when the times
// alone would repeat.
function timeLabels(ticks, step) {
  const clock = (s) => {
    const text = clockFormat.format(new Date(s * 1000));
    return step < 60 ? text : text.slice(0, 5);
  };
  let labels = ticks.map(step >= 86400 ? (s) => dayFormat.format(new Date(s * 1000)) : clock);
  if (new Set(labels).size < labels.length) labels = ticks.map((s) => dayFormat.format(new Date(s * 1000)) + ' ' + clock(s));
  return labels;
}

function legend(items) {
  el.chartLegend.textContent = '';
  items.forEach((item) => {
    const span = document.createElement('span');
    const key = document.createElement('i');
    key.style.background = item[1];
    span.appendChild(key);
    span.appendChild(document.createTextNode(item[0]));
    el.chartLegend.appendChild(span);
  });
}

function drawChart() {
  const cw3 = series.type === 'cw3';
  const { t, v, a, limits, errors, t0 } = series;
  const rejects = series.rj.map((r) => Number(r) || 0);
  el.chartCard.hidden = false;
  el.chartTitle.textContent = cw3 ? 'Mean weight and rejects' : 'Signal and rejects';
  legend(cw3
    ? [['Mean weight (g)', COLOR.value], ['Nominal', COLOR.nominal], ['Low / high reject', COLOR.limit], ['Rejects per poll', COLOR.rejects]]
    : [['Signal', COLOR.value], ['Average signal', COLOR.average], ['Threshold', COLOR.limit], ['Rejects per poll', COLOR.rejects]]);
  el.chartBox.textContent = '';
  if (!t.length) {
    const empty = document.createElement('div');
    empty.className = 'chart-empty';
    empty.textContent = 'No values to chart yet.';
    el.chartBox.appendChild(empty);
    return;
  }
  // Drawn at the box's own width, so that labels keep their size on a phone.
  const W = Math.max(300, Math.min(1200, Math.round(el.chartBox.clientWidth) || 800));
  const H = 280, L = 52, R = 10, T = 10, MID = 180, BOT = 250;
  let tmin = t[0], tmax = t[t.length - 1];
  errors.forEach((e) => { tmin = Math.min(tmin, e); tmax = Math.max(tmax, e); });
  if (tmax === tmin) tmax = tmin + 10;

  // The value axis takes in every value and every limit, and for a metal
  // detector zero, so that the signal is seen against its threshold.
  const lows = Array.isArray(series.v_min) ? series.v_min : [];
  const highs = Array.isArray(series.v_max) ? series.v_max : [];
  const values = v.concat(a, lows, highs).filter((x) => typeof x === 'number');
  limits.forEach((l) => l.slice(1).forEach((x) => { if (typeof x === 'number') values.push(x); }));
  if (!cw3) values.push(0);
  let ymin = Math.min(...values), ymax = Math.max(...values);
  if (ymax === ymin) { ymax += 1; ymin -= 1; }
  // A margin keeps the outermost lines off the frame.
  const pad = (ymax - ymin) * 0.08;
  ymax += pad;
  ymin = cw3 ? ymin - pad : Math.max(0, ymin - pad);
  const step = niceStep((ymax - ymin) / 4);
  ymin = Math.floor(ymin / step) * step;
  ymax = Math.ceil(ymax / step) * step;
  if (ymax - ymin < step * 2) ymax += step;
  const digits = Math.max(0, -Math.floor(Math.log10(step)));

  const x = (s) => L + (s - tmin) / (tmax - tmin) * (W - L - R);
  const y = (val) => T + (ymax - val) / (ymax - ymin) * (MID - T);
  const root = svg('svg', { viewBox: '0 0 ' + W + ' ' + H, class: 'chart-svg', role: 'img',
    'aria-label': el.chartTitle.textContent, 'data-points': String(t.length) });
  svg('rect', { x: L, y: T, width: W - L - R, height: MID - T, fill: '#fff', stroke: '#e5e2dc' }, root);
  const label = (px, py, str, anchor, cls, color) => {
    svg('text', { x: px, y: py, 'font-size': 12, fill: color || '#58534D', 'text-anchor': anchor, class: cls }, root).textContent = str;
  };
  for (let k = 0; ymin + k * step <= ymax + step / 1e6; k++) {
    const val = ymin + k * step;
    svg('line', { x1: L, x2: W - R, y1: y(val), y2: y(val), stroke: '#f0ede6' }, root);
    label(L - 6, y(val) + 4, val.toFixed(digits), 'end', 'chart-ytick');
  }
  errors.forEach((e) => {
    svg('rect', { x: x(e) - 1, y: T, width: 2, height: MID - T, fill: 'rgba(211,47,47,0.25)', class: 'chart-error' }, root);
  });

  // Limit lines as steps over time, each labelled with its newest value.
  const lines = cw3
    ? [[1, COLOR.nominal, 'nominal', 'Nominal'], [2, COLOR.limit, 'low', 'Low reject'], [3, COLOR.limit, 'high', 'High reject']]
    : [[1, COLOR.limit, 'threshold', 'Threshold']];
  const tags = [];
  lines.forEach(([index, color, name, title]) => {
    let d = '';
    let newest = null;
    limits.forEach((l, i) => {
      if (typeof l[index] !== 'number') return;
      const end = i + 1 < limits.length ? limits[i + 1][0] : tmax;
      d += 'M' + x(Math.max(l[0], tmin)).toFixed(1) + ' ' + y(l[index]).toFixed(1) + 'H' + x(end).toFixed(1);
      newest = l[index];
    });
    svg('path', { d: d, fill: 'none', stroke: color, 'stroke-width': 1.5, 'stroke-dasharray': '6 4', 'data-series': name }, root);
    if (newest !== null) tags.push({ y: y(newest) - 4, text: title + ' ' + newest, color: color, name: name });
  });
  // Tags of lines close together are pushed apart so that none hides another.
  tags.sort((p, q) => p.y - q.y);
  tags.forEach((tag, i) => { if (i && tag.y - tags[i - 1].y < 13) tag.y = tags[i - 1].y + 13; });
  tags.forEach((tag) => label(W - R - 4, tag.y.toFixed(1), tag.text, 'end', 'chart-limit', tag.color));

  // Points further apart than a poll gap (or than one time bucket of a long
  // session) are not joined.
  const gap = Math.max(GAP_SECONDS, (Number(series.step) || 1) * 1.5);
  const line = (list, color, name) => {
    let d = '';
    let prevT = null;
    for (let i = 0; i < list.length; i++) {
      if (typeof list[i] !== 'number') { prevT = null; continue; }
      const joined = prevT !== null && t[i] - prevT <= gap;
      d += (joined ? 'L' : 'M') + x(t[i]).toFixed(1) + ' ' + y(list[i]).toFixed(1);
      prevT = t[i];
    }
    svg('path', { d: d, fill: 'none', stroke: color, 'stroke-width': 2, 'data-series': name }, root);
    // A point joined to no other would not show as a line: mark it.
    const moves = d.match(/[ML][^ML]*/g) || [];
    moves.forEach((m, k) => {
      if (m[0] !== 'M' || (moves[k + 1] && moves[k + 1][0] === 'L')) return;
      const xy = m.slice(1).split(' ');
      svg('circle', { cx: xy[0], cy: xy[1], r: 3, fill: color }, root);
    });
  };
  // Each time bucket's lowest to highest value, so that no spike is hidden
  // by the mean.
  let band = '';
  lows.forEach((lo, i) => {
    if (typeof lo === 'number' && typeof highs[i] === 'number' && highs[i] > lo) {
      band += 'M' + x(t[i]).toFixed(1) + ' ' + y(lo).toFixed(1) + 'V' + y(highs[i]).toFixed(1);
    }
  });
  if (band) svg('path', { d: band, stroke: COLOR.value, 'stroke-opacity': 0.35, 'stroke-width': 3, 'data-series': 'range' }, root);
  if (cw3) {
    line(v, COLOR.value, 'mean_weight');
  } else {
    line(a, COLOR.average, 'average');
    line(v, COLOR.value, 'signal');
  }

  const rmax = Math.max(...rejects, 1);
  const barW = Math.min(8, Math.max(1, (W - L - R) / Math.max(t.length, 1) * 0.8));
  rejects.forEach((r, i) => {
    if (r <= 0) return;
    const h = r / rmax * (BOT - MID - 10);
    svg('rect', { x: (x(t[i]) - barW / 2).toFixed(1), y: (BOT - h).toFixed(1), width: barW.toFixed(1), height: h.toFixed(1),
      fill: COLOR.rejects, class: 'chart-reject', 'data-rejects': String(r) }, root);
  });
  svg('line', { x1: L, x2: W - R, y1: BOT, y2: BOT, stroke: '#e5e2dc' }, root);
  label(L - 6, MID + 20, String(rmax), 'end', 'chart-rmax');
  label(L - 6, BOT, '0', 'end', 'chart-rzero');

  // Time ticks at whole steps of local time: the smallest step whose labels
  // the width holds, and at least two ticks.
  const zone = new Date((t0 + tmin) * 1000).getTimezoneOffset() * 60;
  const first = (step) => Math.ceil((t0 + tmin - zone) / step) * step + zone;
  const count = (step) => Math.max(0, Math.floor((t0 + tmax - first(step)) / step) + 1);
  const room = (step) => Math.floor((W - L - R) / (step < 60 ? 80 : 55));
  let tstep = TIME_STEPS.find((step) => count(step) <= room(step)) || TIME_STEPS[TIME_STEPS.length - 1];
  if (count(tstep) < 2) tstep = TIME_STEPS.filter((step) => count(step) >= 2).pop() || TIME_STEPS[0];
  const ticks = [];
  for (let s = first(tstep); s <= t0 + tmax; s += tstep) ticks.push(s);
  timeLabels(ticks, tstep).forEach((text, i) => {
    const px = x(ticks[i] - t0);
    svg('line', { x1: px, x2: px, y1: MID, y2: MID + 4, stroke: '#B0AEA5' }, root);
    label(px, H - 8, text, px < L + 30 ? 'start' : px > W - R - 30 ? 'end' : 'middle', 'chart-time');
  });
  el.chartBox.appendChild(root);
}
