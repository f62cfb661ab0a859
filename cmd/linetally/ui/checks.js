// The line's QA checks in the live view: the next due time always on show,
// an amber then red banner when a check is overdue (with a beep once a
// minute until acknowledged; the first click anywhere arms the sound, as
// browsers allow), the hold banner after a failed check, the "Record check"
// form (test pieces for a metal detector, a test weight or the check
// routine for a checkweigher), corrections, the check interval, and the
// session's checks with what the device counted around each.
// The person's name and the piece sizes are remembered on this device.
// A past session's view shows its record as it stood when the session
// closed: the check then overdue, the hold it ended on, every hold window
// and a record changed after it was written; nothing can be recorded there.

import { state, listen, parseTime, text, isObject, setMessage, sessionPath } from './util.js';
import { loadStatus } from './live.js';

const RED_AFTER_MS = 15 * 60 * 1000;  // amber turns red this long after the due time
const BEEP_EVERY_MS = 60 * 1000;
const NAME_KEY = 'tessaline.checks.who';
const SIZES_KEY = 'tessaline.checks.sizes';
const PIECES = [['ferrous', 'Ferrous'], ['non_ferrous', 'Non-ferrous'], ['stainless', 'Stainless steel']];

const $ = (id) => document.getElementById(id);
const ui = {
  card: $('checks-card'), due: $('checks-due'), overdue: $('checks-overdue'), overdueText: $('checks-overdue-text'),
  ack: $('checks-ack'), hold: $('checks-hold'), broken: $('checks-broken'), holds: $('checks-holds'),
  open: $('checks-open'), intervalRow: $('checks-interval-row'),
  form: $('checks-form'), pieces: $('checks-pieces'), weight: $('checks-weight'), who: $('checks-who'),
  note: $('checks-note'), reasonRow: $('checks-reason-row'), reason: $('checks-reason'), title: $('checks-form-title'),
  cancel: $('checks-cancel'), message: $('checks-message'), list: $('checks-list'), interval: $('checks-interval'),
  intervalSet: $('checks-interval-set'), intervalMessage: $('checks-interval-message'), mode: $('checks-cw3-mode'),
  testWeight: $('checks-test-weight'), shownWeight: $('checks-shown-weight'), tolerance: $('checks-tolerance'),
  routine: $('checks-routine')
};

let dueAt = null;        // Date of the next check due, or null
let session = '';        // id of the open session shown
let type = '';
let correcting = 0;      // seq of the check being corrected, 0 for a new check
let acknowledgedDue = 0; // the due time whose reminder was acknowledged (ms)
let audio = null;        // AudioContext, made by the first click
let lastBeep = 0;

function stored(key, fallback) {
  try { return JSON.parse(localStorage.getItem(key)) ?? fallback; } catch (e) { return fallback; }
}
function store(key, value) {
  try { localStorage.setItem(key, JSON.stringify(value)); } catch (e) { /* private mode: nothing kept */ }
}
function hhmm(d) {
  return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
}

// ---- the sound ---------------------------------------------------------------

document.addEventListener('click', () => {
  if (audio) return;
  const Ctx = window.AudioContext || window.webkitAudioContext;
  if (Ctx) audio = new Ctx();
}, { capture: true });

function beep() {
  if (!audio) return;
  if (audio.state === 'suspended') audio.resume();
  const osc = audio.createOscillator();
  const gain = audio.createGain();
  osc.frequency.value = 880;
  gain.gain.value = 0.2;
  osc.connect(gain).connect(audio.destination);
  osc.start();
  osc.stop(audio.currentTime + 0.6);
  ui.card.dataset.beeps = String(Number(ui.card.dataset.beeps || 0) + 1);
}

// ---- schedule, overdue and hold ---------------------------------------------

function renderDue() {
  if (!session || !dueAt) return;
  const now = Date.now();
  const late = now - dueAt.getTime();
  ui.due.textContent = 'Next check due ' + hhmm(dueAt);
  const level = late < 0 ? '' : late < RED_AFTER_MS ? 'amber' : 'red';
  ui.overdue.hidden = level === '';
  ui.overdue.className = 'checks-overdue ' + level;
  if (level) ui.overdueText.textContent = 'Check overdue since ' + hhmm(dueAt) + ' — record a check now';
  const silenced = acknowledgedDue === dueAt.getTime();
  ui.ack.hidden = !level || silenced;
  if (level && !silenced && now - lastBeep >= BEEP_EVERY_MS) {
    lastBeep = now;
    beep();
  }
}
setInterval(renderDue, 1000);

ui.ack.addEventListener('click', () => {
  if (dueAt) acknowledgedDue = dueAt.getTime();
  renderDue();
});

listen('status', (status) => {
  if (state.pastView) return;  // the card shows the past session until "← Back"
  const device = isObject(status.device) ? status.device : {};
  const open = device.connected === true;
  ui.card.hidden = !open;
  if (!open) {
    session = '';
    return;
  }
  if (session !== text(device.id)) {
    session = text(device.id);
    type = text(device.type);
    ui.list.replaceChildren();
    loadChecks();
  }
  dueAt = parseTime(status.check_due_at);
  if (typeof status.check_interval_minutes === 'number' && document.activeElement !== ui.interval) {
    ui.interval.value = status.check_interval_minutes;
  }
  const hold = typeof status.check_hold === 'string' ? status.check_hold : '';
  ui.hold.hidden = !hold;
  ui.hold.textContent = hold;
  const broken = typeof status.check_record_error === 'string' ? status.check_record_error : '';
  ui.broken.hidden = !broken;
  ui.broken.textContent = broken ? 'Check record: ' + broken : '';
  renderDue();
});

// ---- the form -----------------------------------------------------------------

function buildPieces() {
  const sizes = stored(SIZES_KEY, {});
  ui.pieces.replaceChildren(...PIECES.map(([key, label]) => {
    const row = document.createElement('fieldset');
    row.className = 'checks-piece';
    row.dataset.piece = key;
    const legend = document.createElement('legend');
    legend.textContent = label;
    const size = document.createElement('input');
    size.type = 'number';
    size.inputMode = 'decimal';
    size.step = '0.1';
    size.min = '0.1';
    size.max = '50';
    size.placeholder = 'mm';
    size.setAttribute('aria-label', label + ' size in mm');
    size.value = sizes[key] ?? '';
    const choices = document.createElement('div');
    choices.className = 'checks-choices';
    for (const [value, caption] of [['yes', 'Detected & rejected'], ['no', 'Not detected'], ['skip', 'Not tested']]) {
      const l = document.createElement('label');
      const r = document.createElement('input');
      r.type = 'radio';
      r.name = 'piece-' + key;
      r.value = value;
      if (value === 'skip' && !sizes[key]) r.checked = true;
      l.append(r, ' ' + caption);
      choices.append(l);
    }
    row.append(legend, size, document.createTextNode(' mm'), choices);
    return row;
  }));
}

function openForm(corrects) {
  correcting = corrects || 0;
  ui.title.textContent = correcting ? 'Correct check ' + correcting : 'Record check';
  ui.reasonRow.hidden = !correcting;
  ui.reason.value = '';
  ui.who.value = stored(NAME_KEY, '');
  ui.note.value = '';
  ui.pieces.hidden = type !== 'iq4';
  ui.weight.hidden = type !== 'cw3';
  if (type === 'iq4') buildPieces();
  setMessage(ui.message, '');
  ui.form.hidden = false;
  ui.open.hidden = true;
  (ui.who.value ? ui.form.querySelector('input,select') : ui.who).focus();
}

function closeForm() {
  ui.form.hidden = true;
  ui.open.hidden = false;
}

ui.open.addEventListener('click', () => openForm(0));
ui.cancel.addEventListener('click', closeForm);
ui.mode.addEventListener('change', () => {
  const routine = ui.mode.value === 'routine';
  $('checks-weights').hidden = routine;
  $('checks-routine-row').hidden = !routine;
});

function number(input) {
  return input.value.trim() === '' ? null : Number(input.value);
}

ui.form.addEventListener('submit', (ev) => {
  ev.preventDefault();
  const body = { session: session, who: ui.who.value, note: ui.note.value };
  if (correcting) {
    body.corrects = correcting;
    body.reason = ui.reason.value;
  }
  if (type === 'iq4') {
    const sizes = stored(SIZES_KEY, {});
    body.pieces = [];
    for (const row of ui.pieces.querySelectorAll('.checks-piece')) {
      const choice = row.querySelector('input[type=radio]:checked');
      if (!choice || choice.value === 'skip') continue;
      const size = number(row.querySelector('input[type=number]'));
      body.pieces.push({ piece: row.dataset.piece, size_mm: size, detected: choice.value === 'yes' });
      if (size !== null) sizes[row.dataset.piece] = size;
    }
    store(SIZES_KEY, sizes);
  } else if (ui.mode.value === 'routine') {
    body.routine = ui.routine.value;
  } else {
    body.test_weight_g = number(ui.testWeight);
    body.shown_weight_g = number(ui.shownWeight);
    body.tolerance_g = number(ui.tolerance);
  }
  setMessage(ui.message, 'Recording…');
  fetch('/api/checks', {
    method: 'POST', cache: 'no-store', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body)
  }).then((res) => res.text().then((raw) => {
    if (!res.ok) {
      // Nothing was recorded: the reason stays on show.
      setMessage(ui.message, 'Not recorded: ' + raw.trim(), 'error');
      return;
    }
    const record = JSON.parse(raw);
    store(NAME_KEY, body.who.trim());
    closeForm();
    const at = parseTime(record.time);
    setMessage(ui.intervalMessage, (record.outcome === 'pass' ? 'Check recorded' : 'FAILED check recorded') +
      (at ? ' at ' + hhmm(at) : ''), record.outcome === 'pass' ? 'ok' : 'error');
    refresh();
  })).catch(() => setMessage(ui.message, 'Not recorded: the program did not answer', 'error'));
});

ui.intervalSet.addEventListener('click', () => {
  const who = stored(NAME_KEY, '') || ui.who.value;
  fetch('/api/checks/interval', {
    method: 'POST', cache: 'no-store', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ session: session, minutes: Number(ui.interval.value), who: who })
  }).then((res) => res.text().then((raw) => {
    setMessage(ui.intervalMessage, res.ok ? 'Interval set' : 'Not set: ' + raw.trim(), res.ok ? 'ok' : 'error');
    if (res.ok) refresh();
  })).catch(() => setMessage(ui.intervalMessage, 'Not set: the program did not answer', 'error'));
});

// ---- the session's checks --------------------------------------------------------

// After a record the status and the list are asked for at once, not at the
// next periodic refresh.
function refresh() {
  loadChecks();
  loadStatus(true);
}

function loadChecks() {
  if (!session) return;
  const asked = session;
  fetch('/api/checks', { cache: 'no-store' }).then((r) => (r.ok ? r.json() : null)).then((data) => {
    if (!isObject(data) || asked !== session) return;
    renderChecks(data);
  }).catch(() => {});
}

function renderChecks(data, past) {
  const items = Array.isArray(data.records) ? data.records.filter((r) => isObject(r.record) && r.record.kind === 'check') : [];
  const rows = items.slice(-20).reverse().map((item) => {
    const r = item.record;
    const li = document.createElement('li');
    li.className = 'checks-item ' + (r.outcome === 'pass' ? 'pass' : 'fail');
    const head = document.createElement('div');
    const at = parseTime(r.time);
    head.textContent = (at ? hhmm(at) : '') + ' · ' + text(r.who) + ' · ' + (r.outcome === 'pass' ? 'passed' : 'FAILED') +
      (r.corrects ? ' · corrects check ' + r.corrects + ': ' + text(r.reason) : '');
    const what = document.createElement('div');
    what.className = 'checks-what';
    what.textContent = text(item.tested) + (r.note ? ' — ' + r.note : '');
    const evidence = document.createElement('div');
    evidence.className = 'checks-evidence';
    evidence.textContent = text(item.evidence);
    li.append(head, what, evidence);
    if (!r.corrects && !past) {
      const fix = document.createElement('button');
      fix.type = 'button';
      fix.className = 'btn btn-small';
      fix.textContent = 'Correct';
      fix.addEventListener('click', () => openForm(r.seq));
      li.append(fix);
    }
    return li;
  });
  ui.list.replaceChildren(...rows);
}

// ---- a past session's record ---------------------------------------------------

function setLive(live) {
  ui.card.classList.toggle('checks-past', !live);
  ui.open.hidden = !live;
  ui.intervalRow.hidden = !live;
  ui.form.hidden = true;
  ui.ack.hidden = true;
  ui.holds.hidden = true;
  ui.holds.replaceChildren();
}

// Shows the checks of closed session `id` as they stood when it closed.
export function showPastChecks(id) {
  const token = state.pastToken;
  session = '';
  dueAt = null;
  setLive(false);
  ui.overdue.hidden = true;
  ui.hold.hidden = true;
  ui.broken.hidden = true;
  ui.due.textContent = 'QA checks: loading…';
  ui.list.replaceChildren();
  ui.card.hidden = false;
  fetch(sessionPath(id, '/checks'), { cache: 'no-store' }).then((res) => res.text().then((raw) => {
    if (token !== state.pastToken) return;
    let data = null;
    try { data = res.ok ? JSON.parse(raw) : null; } catch (e) { data = null; }
    if (!isObject(data)) {
      ui.due.textContent = 'QA checks';
      ui.broken.hidden = false;
      ui.broken.textContent = 'Check record could not be read: ' + (res.ok ? 'not an answer the page knows' : raw.trim());
      return;
    }
    renderPast(data);
  })).catch(() => {
    if (token === state.pastToken) ui.due.textContent = 'QA checks: the program did not answer';
  });
}

function renderPast(data) {
  const ended = parseTime(data.ended_at);
  const due = parseTime(data.due_at);
  const records = Array.isArray(data.records) ? data.records : [];
  const checks = records.filter((r) => isObject(r) && isObject(r.record) && r.record.kind === 'check').length;
  ui.due.textContent = 'QA checks: ' + (checks === 0 ? 'none recorded' : checks === 1 ? '1 record' : checks + ' records') +
    ' · every ' + text(data.interval_minutes) + ' min';
  const level = data.overdue === 'amber' || data.overdue === 'red' ? data.overdue : '';
  ui.overdue.hidden = !level;
  ui.overdue.className = 'checks-overdue ' + level;
  if (level) {
    ui.overdueText.textContent = 'A check was overdue when the session ended: due ' + (due ? hhmm(due) : '—') +
      ', ended ' + (ended ? hhmm(ended) : '—');
  }
  const hold = isObject(data.hold) ? text(data.hold.message) : '';
  ui.hold.hidden = !hold;
  ui.hold.textContent = hold ? 'Still on hold when the session ended: ' + hold : '';
  const integrity = isObject(data.integrity) ? data.integrity : {};
  const broken = integrity.intact === false ? text(integrity.text) : '';
  ui.broken.hidden = !broken;
  ui.broken.textContent = broken ? 'Check record: ' + broken : '';
  const holds = Array.isArray(data.holds) ? data.holds.filter(isObject) : [];
  ui.holds.replaceChildren(...holds.map((w) => {
    const li = document.createElement('li');
    const from = parseTime(w.from), failed = parseTime(w.failed_at), until = parseTime(w.until);
    li.textContent = 'Hold: failed check at ' + (failed ? hhmm(failed) : '—') + ' · product from ' +
      (from ? hhmm(from) : '—') + (w.from_check === null ? ' (session start)' : ' (last passed check)') +
      (until ? ' until the passed check at ' + hhmm(until) : ' · still on hold at the end') + ' · ' +
      (typeof w.packs === 'number' ? w.packs + (w.packs === 1 ? ' pack' : ' packs') + " by the device's count"
        : 'pack count not known from the device');
    return li;
  }));
  ui.holds.hidden = holds.length === 0;
  renderChecks(data, true);
}

// Back to the open session's card (shown again by the next status).
export function leavePastChecks() {
  setLive(true);
  ui.card.hidden = true;
  ui.overdue.hidden = true;
  ui.hold.hidden = true;
  ui.broken.hidden = true;
  ui.list.replaceChildren();
}
