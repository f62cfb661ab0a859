// The line's alarms in the live view: a banner with each active alarm (what
// was seen, since when, acknowledged by whom) and an "Acknowledge" button,
// a beep when a new alarm starts (once the first click has armed the sound,
// as browsers allow), a browser notification when the user permitted them,
// the webhook's trouble ("alarm webhook not sent: ..."), a failure to keep
// the alarms' history on the disk, and the rules
// panel: each rule on or off with its figure, saved with the person's name.
// Its markup is made here and put before the checks card.

import { listen, api, isObject, text, parseTime, clockFormat, setMessage } from './util.js';

const NAME_KEY = 'tessaline.alarms.who';

function make(tag, className, content) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
}

const card = make('section', 'card alarms-card');
card.style.padding = '1em 1.25em';
card.setAttribute('aria-label', 'Alarms');
card.hidden = true;
const list = make('ul', 'alarms-list');
const notifyLine = make('p', 'msg error');
notifyLine.hidden = true;
const historyLine = make('p', 'msg error');
historyLine.hidden = true;
const rulesBox = make('details', 'alarms-rules');
rulesBox.append(make('summary', '', 'Alarm rules'));
const rulesForm = make('form', 'alarms-rules-form');
const rulesTable = make('div', 'alarms-rules-table');
const who = make('input');
who.type = 'text';
who.maxLength = 64;
who.placeholder = 'Your name';
who.setAttribute('aria-label', 'Your name');
try { who.value = localStorage.getItem(NAME_KEY) || ''; } catch (e) { /* no storage */ }
const save = make('button', 'btn btn-small', 'Save rules');
save.type = 'submit';
const rulesMessage = make('p', 'msg');
const settingsLine = make('p', 'msg');
const changesList = make('ul', 'alarms-changes');
rulesForm.append(rulesTable, who, save, rulesMessage);
rulesBox.append(settingsLine, rulesForm, changesList);
card.append(make('h2', '', 'Alarms'), list, notifyLine, historyLine, rulesBox);
const anchor = document.getElementById('checks-card');
if (anchor) anchor.before(card); else document.body.append(card);

let known = new Set();   // ids of the alarms already shown
let first = true;        // the first list only fills `known`
let audio = null;
document.addEventListener('click', () => {
  if (!audio && window.AudioContext) audio = new AudioContext();
}, { once: true });

function beep() {
  if (!audio) return;
  const osc = audio.createOscillator();
  osc.frequency.value = 880;
  osc.connect(audio.destination);
  osc.start();
  osc.stop(audio.currentTime + 0.3);
}

function clock(value) {
  const at = parseTime(value);
  return at ? clockFormat.format(at) : '';
}

function renderAlarms(data) {
  const active = Array.isArray(data.active) ? data.active.filter(isObject) : [];
  const rows = active.map((a) => {
    const li = make('li', 'alarms-item' + (a.acknowledged_at ? ' acknowledged' : ''));
    li.append(make('strong', '', text(a.label)), make('span', '', ' since ' + clock(a.started) + ': ' + text(a.text)));
    if (a.acknowledged_at) {
      li.append(make('span', 'alarms-ack', ' · acknowledged by ' + text(a.acknowledged_by) + ' at ' + clock(a.acknowledged_at)));
    } else {
      const ack = make('button', 'btn btn-small', 'Acknowledge');
      ack.type = 'button';
      ack.addEventListener('click', () => acknowledge(a.id, li));
      li.append(ack);
    }
    return li;
  });
  list.replaceChildren(...rows);
  const fresh = active.filter((a) => !known.has(a.id));
  active.forEach((a) => known.add(a.id));
  if (!first && fresh.length > 0) {
    beep();
    if (window.Notification && Notification.permission === 'granted') {
      fresh.forEach((a) => new Notification('Alarm: ' + text(a.label), { body: text(a.text) }));
    }
  }
  first = false;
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
  card.classList.toggle('alarms-active', active.length > 0);
}

function acknowledge(id, row) {
  const name = who.value.trim();
  if (!name) {
    rulesBox.open = true;
    who.focus();
    setMessage(rulesMessage, 'Type your name to acknowledge', 'error');
    return;
  }
  api('POST', '/api/alarms/' + encodeURIComponent(id) + '/acknowledge', { by: name }).then((r) => {
    if (!r.ok) row.append(make('span', 'msg error', ' Not acknowledged'));
    loadAlarms();
  }).catch(() => row.append(make('span', 'msg error', ' Not acknowledged: the program did not answer')));
}

function loadAlarms() {
  api('GET', '/api/alarms').then((r) => { if (r.ok && isObject(r.data)) renderAlarms(r.data); }).catch(() => {});
}

function renderRules(data) {
  const rules = Array.isArray(data.rules) ? data.rules.filter(isObject) : [];
  rulesTable.replaceChildren(...rules.map((rule) => {
    const row = make('label', 'alarms-rule');
    row.style.display = 'block';
    row.style.margin = '0.3em 0';
    const on = make('input');
    on.type = 'checkbox';
    on.checked = rule.enabled === true;
    on.dataset.rule = rule.rule;
    on.dataset.part = 'enabled';
    row.append(on, make('span', '', ' ' + text(rule.label) + ' '));
    if (typeof rule.figure === 'number') {
      const figure = make('input');
      figure.type = 'number';
      figure.step = 'any';
      figure.min = rule.min;
      figure.max = rule.max;
      figure.value = rule.figure;
      figure.dataset.rule = rule.rule;
      figure.dataset.part = 'figure';
      figure.style.width = '6em';
      figure.setAttribute('aria-label', text(rule.label) + ' (' + text(rule.unit) + ')');
      row.append(figure, make('span', '', ' ' + text(rule.unit)));
    }
    return row;
  }));
  settingsLine.textContent = data.settings_problem ? text(data.settings_problem)
    : data.settings === 'saved' ? '' : 'Default rules';
  settingsLine.className = 'msg' + (data.settings_problem ? ' error' : '');
  const changes = Array.isArray(data.changes) ? data.changes.filter(isObject).slice(0, 5) : [];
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
    else rule.figure = Number(input.value);
  });
  const name = who.value.trim();
  try { localStorage.setItem(NAME_KEY, name); } catch (e) { /* no storage */ }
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
    setMessage(rulesMessage, 'Rules saved', 'ok');
    if (window.Notification && Notification.permission === 'default') Notification.requestPermission();
    loadAlarms();
  })).catch(() => setMessage(rulesMessage, 'Not saved: the program did not answer', 'error'));
});

let lastCount = -1;
listen('status', (status) => {
  const count = typeof status.active_alarms === 'number' ? status.active_alarms : 0;
  if (count !== lastCount || count > 0) loadAlarms();
  if (lastCount < 0) loadRules();
  lastCount = count;
});
