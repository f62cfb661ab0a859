// The live view's large figures, read from two metres: for a checkweigher
// the mean weight against nominal and the low and high reject limits, with
// the batch's rejects per 1000 and T1T2 %; for a metal detector the signal
// against the threshold and the rejects counted since the session started.
// The main figure is green within its limits and red outside them. Fields
// are read by the names the devices answer, from each command's newest event.

import { el, state, text, number, listen } from './util.js';
import { rejectsCounted } from './chart.js';
import { ageText, valuesStale } from './values.js';

// The device's own text of a number, without leading zeros ("0150" is "150").
function shown(value) {
  const raw = text(value).trim();
  return raw === '' ? '—' : raw.replace(/^([+-]?)0+(?=\d)/, '$1');
}

function dataOf(command) {
  const ev = state.sections[command];
  return ev && ev.data ? ev.data : {};
}

// Each type's figures: the main one with its verdict, then the ones beside it.
const FIGURES = {
  cw3() {
    const stats = dataOf('current_stats');
    const settings = dataOf('product_settings');
    const mean = number(stats.mean_weight);
    const low = number(settings.low_reject);
    const high = number(settings.high_reject);
    const accepted = number(stats.packs_accepted);
    const rejected = number(stats.packs_rejected_total);
    let verdict = null;
    if (mean !== null && low !== null && mean < low) verdict = ['bad', 'Below low reject'];
    else if (mean !== null && high !== null && mean > high) verdict = ['bad', 'Above high reject'];
    else if (mean !== null && low !== null && high !== null) verdict = ['good', 'Within limits'];
    const packs = accepted !== null && rejected !== null ? accepted + rejected : 0;
    return {
      label: 'Mean weight',
      value: shown(stats.mean_weight),
      unit: 'g',
      verdict: verdict,
      list: [
        ['Nominal (g)', shown(settings.nominal)],
        ['Low reject (g)', shown(settings.low_reject)],
        ['High reject (g)', shown(settings.high_reject)],
        ['Rejects per 1000', packs > 0 ? (rejected / packs * 1000).toFixed(1) : '—'],
        ['T1T2 %', shown(stats.t1t2_percent)]
      ]
    };
  },
  iq4() {
    const general = dataOf('general');
    const signal = number(general.current_resultant);
    const threshold = number(general.threshold);
    const rejects = rejectsCounted();
    let verdict = null;
    if (signal !== null && threshold !== null) {
      verdict = signal >= threshold ? ['bad', 'At or over threshold'] : ['good', 'Below threshold'];
    }
    return {
      label: 'Signal',
      value: shown(general.current_resultant),
      unit: '',
      verdict: verdict,
      list: [
        ['Threshold', shown(general.threshold)],
        ['Rejects this session', rejects === null ? '—' : String(rejects)]
      ]
    };
  }
};

// Shows the figures of the live view's newest values, greyed with their age
// when they are older than one poll interval; hidden elsewhere and for a
// device type without figures.
export function renderFigures() {
  const figures = FIGURES[state.deviceType];
  if (state.pastView || el.dataSection.hidden || !figures || !state.valuesAt) {
    el.figures.hidden = true;
    return;
  }
  const f = figures();
  el.figLabel.textContent = f.label;
  el.figValue.textContent = f.value;
  el.figUnit.textContent = f.value === '—' ? '' : f.unit;
  el.figVerdict.textContent = f.verdict ? f.verdict[1] : '';
  el.figures.dataset.verdict = f.verdict ? f.verdict[0] : '';
  el.figList.textContent = '';
  f.list.forEach(([name, value]) => {
    const item = document.createElement('div');
    const term = document.createElement('dt');
    term.textContent = name;
    const detail = document.createElement('dd');
    detail.textContent = value;
    item.appendChild(term);
    item.appendChild(detail);
    el.figList.appendChild(item);
  });
  const stale = valuesStale();
  el.figures.classList.toggle('stale', stale);
  el.figAge.textContent = stale ? ageText() : '';
  el.figures.hidden = false;
}

listen('events', (events, live) => { if (live) renderFigures(); });
