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
//   alarms' history on the disk, and the rules panel: each rule on or off
//   with its figure, saved with the person's name, and the latest changes.
// Their markup is made here.

import { listen, api, isObject, text, parseTime, clockFormat, setMessage } from './util.js';

const NAME_KEY = 'tessaline.alarms.who';
// A call repeats while an alarm waits for its acknowledgement.
const REPEAT_MS = 60000;

function make(tag, className, content) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
}

function storedName() {
  try { return localStorage.getItem(NAME_KEY) || ''; } catch (e) { return ''; }
}
function storeName(name) {
  try { localStorage.setItem(NAME_KEY, name); } catch (e) { /* no storage */ }
}

// ---- the banner --------------------------------------------------------------

const banner = make('section', 'alarms-banner');
banner.id = 'alarms-banner';
banner.setAttribute('role', 'alert');
banner.setAttribute('aria-label', 'Active alarms');
banner.hidden = true;
const bannerList = make('ul', 'alarms-banner-list');
const bannerFoot = make('div', 'alarms-banner-foot');
const bannerWho = make('input', 'alarms-who');
bannerWho.type = 'text';
bannerWho.maxLength = 64;
bannerWho.placeholder = 'Your name';
bannerWho.autocomplete = 'name';
bannerWho.setAttribute('aria-label', 'Your name, to acknowledge');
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
const rulesForm = make('form', 'alarms-rules-form');
rulesForm.noValidate = true;
const rulesTable = make('div', 'alarms-rules-table');
const who = make('input', 'alarms-who');
who.type = 'text';
who.maxLength = 64;
who.placeholder = 'Your name';
who.autocomplete = 'name';
who.setAttribute('aria-label', 'Your name');
const save = make('button', 'btn btn-primary', 'Save rules');
save.type = 'submit';
const rulesFoot = make('div', 'alarms-rules-foot');
rulesFoot.append(who, save);
const rulesMessage = make('p', 'msg');
const settingsLine = make('p', 'msg');
const changesTitle = make('h3', 'alarms-changes-title', 'Latest changes');
changesTitle.hidden = true;
const changesList = make('ul', 'alarms-changes');
rulesForm.append(rulesTable, rulesFoot, rulesMessage);
rulesBox.append(settingsLine, rulesForm, changesTitle, changesList);
card.append(make('h2', '', 'Alarms'), summary, notifyLine, historyLine, rulesBox);

const dataSection = document.getElementById('data-section');
const statusRow = document.getElementById('status-row');
if (dataSection && statusRow) dataSection.insertBefore(banner, statusRow); else document.body.prepend(banner);
const anchor = document.getElementById('checks-card');
if (anchor) anchor.before(card); else document.body.append(card);

who.value = bannerWho.value = storedName();
[who, bannerWho].forEach((input) => input.addEventListener('input', () => {
  const other = input === who ? bannerWho : who;
  other.value = input.value;
}));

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

function clock(value) {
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
  const name = (bannerWho.value || who.value).trim();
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

// ---- the rules ---------------------------------------------------------------

function renderRules(data) {
  const rules = Array.isArray(data.rules) ? data.rules.filter(isObject) : [];
  rulesTable.replaceChildren(...rules.map((rule) => {
    const row = make('div', 'alarms-rule');
    const on = make('input');
    on.type = 'checkbox';
    on.id = 'alarm-rule-' + text(rule.rule);
    on.checked = rule.enabled === true;
    on.dataset.rule = rule.rule;
    on.dataset.part = 'enabled';
    const label = make('label', 'alarms-rule-label', text(rule.label));
    label.htmlFor = on.id;
    row.append(on, label);
    if (typeof rule.figure === 'number') {
      const figure = make('input', 'alarms-figure');
      figure.type = 'number';
      figure.inputMode = 'decimal';
      figure.step = 'any';
      figure.min = rule.min;
      figure.max = rule.max;
      figure.value = rule.figure;
      figure.dataset.rule = rule.rule;
      figure.dataset.part = 'figure';
      figure.setAttribute('aria-label', text(rule.label) + ' (' + text(rule.unit) + ')');
      const unit = make('span', 'alarms-unit', text(rule.unit));
      const box = make('span', 'alarms-figure-box');
      box.append(figure, unit);
      row.append(box);
    }
    return row;
  }));
  settingsLine.textContent = data.settings_problem ? text(data.settings_problem)
    : data.settings === 'saved' ? '' : 'Default rules';
  settingsLine.className = 'msg' + (data.settings_problem ? ' error' : '');
  const changes = Array.isArray(data.changes) ? data.changes.filter(isObject).slice(0, 5) : [];
  changesTitle.hidden = changes.length === 0;
  changesList.replaceChildren(...changes.map((c) => make('li', '', clock(c.time) + ' · ' + text(c.by) + ' · ' + text(c.change))));
}

function loadRules() {
  api('GET', '/api/alarms/rules').then((r) => { if (r.ok && isObject(r.data)) renderRules(r.data); }).catch(() => {});
}

rulesForm.addEventListener('submit', (event) => {
  event.preventDefault();
  const rules = {};
  rulesTable.querySelectorAll('input').forEach((input) => {
    const rule = rules[input.dataset.rule] || (rules[input.dataset.rule] = {});
    if (input.dataset.part === 'enabled') rule.enabled = input.checked;
    else rule.figure = input.value.trim() === '' ? null : Number(input.value);
  });
  const name = who.value.trim();
  if (!name) {
    who.focus();
    setMessage(rulesMessage, 'Type your name: changes are recorded with it', 'error');
    return;
  }
  storeName(name);
  // A refusal is a text answer whose words are shown.
  fetch('/api/alarms/rules', {
    method: 'POST', cache: 'no-store', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ by: name, rules: rules })
  }).then((res) => res.text().then((raw) => {
    if (!res.ok) {
      setMessage(rulesMessage, 'Not saved: ' + raw.trim(), 'error');
      return;
    }
    let data = null;
    try { data = JSON.parse(raw); } catch (e) { data = null; }
    if (isObject(data)) renderRules(data);
    setMessage(rulesMessage, 'Rules saved', 'success');
    if (window.Notification && Notification.permission === 'default') Notification.requestPermission();
    loadAlarms();
  })).catch(() => setMessage(rulesMessage, 'Not saved: the program did not answer', 'error'));
});

showSound();
let lastCount = -1;
listen('status', (status) => {
  const count = typeof status.active_alarms === 'number' ? status.active_alarms : 0;
  if (count !== lastCount || count > 0) loadAlarms();
  if (lastCount < 0) loadRules();
  lastCount = count;
});
