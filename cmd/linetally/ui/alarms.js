// The line's alarms in the live view.
//   The banner, at the top of the live view while an alarm is active: each
//   active alarm in large type (what, since when, what was seen), an
//   "Acknowledge" button (with a name field when no name is known yet) or
//   who acknowledged it, and the state of the sound. A new alarm sounds a
//   two-tone call, again every minute while one is not acknowledged, once
//   the sound is armed: browsers allow sound only after the user has
//   touched the page, so until then the banner says so and offers a
//   "Turn on alarm sound" button. A browser notification goes out too when
//   the user permitted them.
//   The card, before the checks card: how many alarms are active, the
//   webhook's trouble ("alarm webhook not sent: ..."), a failure to keep the
//   alarms' history on the disk, and two panels fetched when first opened:
//   the rules (alarm_rules.js) and where notifications go
//   (notify_settings.js).
// Their markup is made here.

import { make, listen, api, isObject, text, parseTime, clockFormat, panelOnDemand } from './util.js';

const NAME_KEY = 'tessaline.alarms.who';
// A call repeats while an alarm waits for its acknowledgement.
const REPEAT_MS = 60000;

export function storedName() {
  try { return localStorage.getItem(NAME_KEY) || ''; } catch (e) { return ''; }
}
export function storeName(name) {
  try { localStorage.setItem(NAME_KEY, name); } catch (e) { /* no storage */ }
}

// The field where a person types the name an acknowledgement or a change of
// the rules is recorded with.
export function nameInput(ariaLabel) {
  const input = make('input', 'alarms-who');
  input.type = 'text';
  input.maxLength = 64;
  input.placeholder = 'Your name';
  input.autocomplete = 'name';
  input.setAttribute('aria-label', ariaLabel);
  return input;
}

// ---- the banner --------------------------------------------------------------

const banner = make('section', 'alarms-banner');
banner.id = 'alarms-banner';
banner.setAttribute('role', 'alert');
banner.setAttribute('aria-label', 'Active alarms');
banner.hidden = true;
const bannerList = make('ul', 'alarms-banner-list');
const bannerFoot = make('div', 'alarms-banner-foot');
const bannerWho = nameInput('Your name, to acknowledge');
const soundButton = make('button', 'btn alarms-sound', 'Turn on alarm sound');
soundButton.type = 'button';
const soundState = make('span', 'alarms-sound-state');
const bannerMessage = make('p', 'alarms-banner-msg');
bannerFoot.append(bannerWho, soundButton, soundState);
banner.append(bannerList, bannerFoot, bannerMessage);

// ---- the card ----------------------------------------------------------------

const card = make('section', 'card alarms-card');
card.id = 'alarms-card';
card.setAttribute('aria-label', 'Alarms');
card.hidden = true;
const summary = make('p', 'alarms-summary');
const notifyLine = make('p', 'msg error');
notifyLine.hidden = true;
const historyLine = make('p', 'msg error');
historyLine.hidden = true;
const rulesBox = make('details', 'alarms-rules');
rulesBox.append(make('summary', '', 'Alarm rules'));
const notifyBox = make('details', 'notify-settings');
notifyBox.id = 'notify-settings';
notifyBox.append(make('summary', '', 'Notification settings'));
card.append(make('h2', '', 'Alarms'), summary, notifyLine, historyLine, rulesBox, notifyBox);

const dataSection = document.getElementById('data-section');
const statusRow = document.getElementById('status-row');
if (dataSection && statusRow) dataSection.insertBefore(banner, statusRow); else document.body.prepend(banner);
const anchor = document.getElementById('checks-card');
if (anchor) anchor.before(card); else document.body.append(card);

bannerWho.value = storedName();
panelOnDemand(rulesBox, () => import('./alarm_rules.js'),
  (m, box) => m.fillRules(box, bannerWho, loadAlarms), (m) => m.loadRules());
panelOnDemand(notifyBox, () => import('./notify_settings.js'),
  (m, box) => m.fillNotifySettings(box), (m) => m.loadNotifySettings());

// ---- the sound ---------------------------------------------------------------

let audio = null;        // AudioContext, made by the first touch of the page
let lastCall = 0;        // when the call last sounded (ms)
let waiting = false;     // an active alarm waits for its acknowledgement

function showSound() {
  const armed = audio !== null;
  banner.dataset.sound = armed ? 'on' : 'off';
  soundButton.hidden = armed;
  soundState.textContent = armed ? 'Sound on' : 'Sound is off until you touch this page';
}

function arm(event) {
  if (audio) return;
  const Ctx = window.AudioContext || window.webkitAudioContext;
  if (!Ctx) return;
  audio = new Ctx();
  // The sound button stays until its own click, which it would not get if
  // it went on the press.
  if (!event || event.target !== soundButton) showSound();
}
// Any touch of the page counts as the user's permission to sound.
document.addEventListener('pointerdown', arm, { capture: true });
document.addEventListener('keydown', arm, { capture: true });
soundButton.addEventListener('click', () => {
  arm();
  showSound();
  call();
});

function tone(frequency, at, length) {
  const osc = audio.createOscillator();
  const gain = audio.createGain();
  osc.frequency.value = frequency;
  gain.gain.value = 0.3;
  osc.connect(gain).connect(audio.destination);
  osc.start(at);
  osc.stop(at + length);
}

// Two falling tones, twice: unlike the checks' single reminder beep.
function call() {
  lastCall = Date.now();
  if (!audio) return;
  if (audio.state === 'suspended') audio.resume();
  const t = audio.currentTime;
  [0, 0.8].forEach((offset) => {
    tone(1046, t + offset, 0.3);
    tone(784, t + offset + 0.35, 0.3);
  });
  banner.dataset.calls = String(Number(banner.dataset.calls || 0) + 1);
}

setInterval(() => {
  if (waiting && Date.now() - lastCall >= REPEAT_MS) call();
}, 5000);

// ---- the alarms --------------------------------------------------------------

let known = new Set();   // ids of the alarms already shown
let first = true;        // the first list only fills `known`

export function clock(value) {
  const at = parseTime(value);
  return at ? clockFormat.format(at) : '';
}

let shown = '';           // the active alarms the banner shows, as JSON

function renderAlarms(data) {
  const active = Array.isArray(data.active) ? data.active.filter(isObject) : [];
  // Rebuilt only when they changed: a button replaced under a finger
  // would lose its press.
  const now = JSON.stringify(active);
  if (now !== shown) renderBanner(active);
  shown = now;
  showBanner(active, active.filter((a) => !a.acknowledged_at));
  noteAlarms(data, active);
}

function renderBanner(active) {
  bannerList.replaceChildren(...active.map((a) => {
    const li = make('li', 'alarms-item' + (a.acknowledged_at ? ' acknowledged' : ''));
    li.dataset.alarm = String(a.id);
    const head = make('div', 'alarms-item-text');
    head.append(make('strong', 'alarms-label', text(a.label)),
      make('span', 'alarms-since', 'since ' + clock(a.started)),
      make('span', 'alarms-seen', text(a.text)));
    li.append(head);
    if (a.acknowledged_at) {
      li.append(make('span', 'alarms-ack', 'Acknowledged by ' + text(a.acknowledged_by) + ' at ' + clock(a.acknowledged_at)));
    } else {
      const ack = make('button', 'btn alarms-ack-button', 'Acknowledge');
      ack.type = 'button';
      ack.addEventListener('click', () => acknowledge(a.id));
      li.append(ack);
    }
    return li;
  }));
}

function showBanner(active, unacknowledged) {
  banner.hidden = active.length === 0;
  banner.classList.toggle('waiting', unacknowledged.length > 0);
  // The name field only while it is needed and empty (or being typed).
  bannerWho.hidden = unacknowledged.length === 0 || (storedName() !== '' && document.activeElement !== bannerWho);
  waiting = unacknowledged.length > 0;
}

function noteAlarms(data, active) {
  const fresh = active.filter((a) => !known.has(a.id));
  active.forEach((a) => known.add(a.id));
  if (!first && fresh.length > 0) {
    call();
    if (window.Notification && Notification.permission === 'granted') {
      fresh.forEach((a) => new Notification('Alarm: ' + text(a.label), { body: text(a.text) }));
    }
  }
  first = false;

  summary.textContent = active.length === 0 ? 'No active alarm.'
    : active.length === 1 ? '1 active alarm, shown at the top.' : active.length + ' active alarms, shown at the top.';
  const n = isObject(data.notifications) ? data.notifications : {};
  notifyLine.hidden = !n.error;
  notifyLine.textContent = text(n.error);
  // The alarms' own record on the disk: a failure to keep it is shown.
  const h = isObject(data.history) ? data.history : {};
  const problems = [];
  if (h.error) problems.push('Alarm history not saved: ' + text(h.error) + (h.waiting > 0 ? ' (' + h.waiting + ' waiting)' : ''));
  if (h.dropped > 0) problems.push(h.dropped + ' alarm steps could not be kept');
  if (h.read_error) problems.push('Alarms of the last run could not be read: ' + text(h.read_error));
  historyLine.hidden = problems.length === 0;
  historyLine.textContent = problems.join(' · ');
  card.hidden = false;
}

function say(message) {
  bannerMessage.textContent = message;
}

function acknowledge(id) {
  const name = bannerWho.value.trim();
  if (!name) {
    bannerWho.hidden = false;
    bannerWho.focus();
    say('Type your name, then press Acknowledge');
    return;
  }
  storeName(name);
  say('');
  api('POST', '/api/alarms/' + encodeURIComponent(id) + '/acknowledge', { by: name }).then((r) => {
    // Acknowledged by someone else meanwhile (409): the list shows who.
    if (!r.ok && r.status !== 409) say('Not acknowledged: the program refused it (' + r.status + ')');
    loadAlarms();
  }).catch(() => say('Not acknowledged: the program did not answer'));
}

function loadAlarms() {
  api('GET', '/api/alarms').then((r) => { if (r.ok && isObject(r.data)) renderAlarms(r.data); }).catch(() => {});
}

showSound();
let lastCount = -1;
listen('status', (status) => {
  const count = typeof status.active_alarms === 'number' ? status.active_alarms : 0;
  if (count !== lastCount || count > 0) loadAlarms();
  lastCount = count;
});
