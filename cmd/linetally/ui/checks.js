// The line's QA checks in the live view: the next due time always on show,
// an amber then red banner when a check is overdue (with a beep once a
// minute until acknowledged; the first click anywhere arms the sound, as
// browsers allow), the hold banner after a failed check, the "Record check"
// button and each check's "Correct" (their form, checks_form.js, is fetched
// when first opened), the check interval, and the session's checks with
// what the device counted around each.
// A past session's view shows its record in the same card (checks_past.js).

import { state, listen, parseTime, text, isObject, setMessage, onDemand } from './util.js';
import { loadStatus } from './live.js';

const RED_AFTER_MS = 15 * 60 * 1000;  // amber turns red this long after the due time
const BEEP_EVERY_MS = 60 * 1000;
export const NAME_KEY = 'tessaline.checks.who';

const $ = (id) => document.getElementById(id);
export const ui = {
  card: $('checks-card'), due: $('checks-due'), overdue: $('checks-overdue'), overdueText: $('checks-overdue-text'),
  ack: $('checks-ack'), hold: $('checks-hold'), broken: $('checks-broken'), holds: $('checks-holds'),
  open: $('checks-open'), intervalRow: $('checks-interval-row'), list: $('checks-list'), interval: $('checks-interval'),
  intervalSet: $('checks-interval-set'), intervalMessage: $('checks-interval-message')
};

let dueAt = null;        // Date of the next check due, or null
let session = '';        // id of the open session shown
let type = '';
let acknowledgedDue = 0; // the due time whose reminder was acknowledged (ms)
let audio = null;        // AudioContext, made by the first click
let lastBeep = 0;

export function stored(key, fallback) {
  try { return JSON.parse(localStorage.getItem(key)) ?? fallback; } catch (e) { return fallback; }
}
export function store(key, value) {
  try { localStorage.setItem(key, JSON.stringify(value)); } catch (e) { /* private mode: nothing kept */ }
}
export function hhmm(d) {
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

// ---- the form (checks_form.js, fetched when first opened) ------------------

const checkForm = onDemand(() => import('./checks_form.js'));

function openForm(corrects) {
  const on = { session: session, type: type };
  checkForm().then((m) => m.openForm(corrects, on, (record) => {
    const at = parseTime(record.time);
    setMessage(ui.intervalMessage, (record.outcome === 'pass' ? 'Check recorded' : 'FAILED check recorded') +
      (at ? ' at ' + hhmm(at) : ''), record.outcome === 'pass' ? 'ok' : 'error');
    refresh();
  })).catch(() => setMessage(ui.intervalMessage, 'The check form could not be loaded: the program did not answer', 'error'));
}

ui.open.addEventListener('click', () => openForm(0));

ui.intervalSet.addEventListener('click', () => {
  const typed = $('checks-who');  // the form's name field, once the form was opened
  const who = stored(NAME_KEY, '') || (typed ? typed.value : '');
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

export function renderChecks(data, past) {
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

// ---- the card in the past view (checks_past.js) -------------------------------

// Live: the card of the open session, with its controls. Not live: a past
// session's record, which nothing can change.
export function setLive(live) {
  ui.card.classList.toggle('checks-past', !live);
  ui.open.hidden = !live;
  ui.intervalRow.hidden = !live;
  const form = $('checks-form');
  if (form) form.hidden = true;
  ui.ack.hidden = true;
  ui.holds.hidden = true;
  ui.holds.replaceChildren();
}

// Lets go of the open session: the past view's record takes the card.
export function forgetSession() {
  session = '';
  dueAt = null;
}
