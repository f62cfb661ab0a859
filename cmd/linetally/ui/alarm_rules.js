// The alarm rules panel of the alarms card: each rule on or off with its
// figure, saved with the person's name, and the latest changes. The panel's
// box belongs to the alarms card (alarms.js), which fetches this module when
// the panel is first opened; the rules are read on every opening.

import { make, api, isObject, text, setMessage, styleSheet } from './util.js';

import { clock, storedName, storeName, nameInput } from './alarms.js';

await styleSheet('forms.css');

const rulesForm = make('form', 'alarms-rules-form');
rulesForm.noValidate = true;
const rulesTable = make('div', 'alarms-rules-table');
const who = nameInput('Your name');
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

let afterSave = () => {};

// Puts the panel's inside into `box`. `bannerWho` is the banner's name
// field, kept in step with this one; `saved` runs after rules were saved.
export function fillRules(box, bannerWho, saved) {
  afterSave = saved;
  who.value = bannerWho.value || storedName();
  [who, bannerWho].forEach((input) => input.addEventListener('input', () => {
    const other = input === who ? bannerWho : who;
    other.value = input.value;
  }));
  box.append(settingsLine, rulesForm, changesTitle, changesList);
}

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

// Reads the rules afresh: called on every opening of the panel.
export function loadRules() {
  api('GET', '/api/alarms/rules').then((r) => {
    if (r.ok && isObject(r.data)) renderRules(r.data);
    else setMessage(settingsLine, 'The rules could not be read (' + r.status + ')', 'error');
  }).catch(() => setMessage(settingsLine, 'The rules could not be read: the program did not answer', 'error'));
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
    afterSave();
  })).catch(() => setMessage(rulesMessage, 'Not saved: the program did not answer', 'error'));
});
