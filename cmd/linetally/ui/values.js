// The data card and the error box: the value table (one section per command
// with a field list, each from its command's newest event), the raw table of
// every event, newest first, and the list of the last poll errors.

import { el, own, text, isObject, cut, clockFormat, clockTime, parseTime, duration, state, announce, fieldsFor, sectionCommands, SECTION_LABEL } from './util.js';

const MAX_RAW_ROWS = 200;
const MAX_ERRORS = 10;
const ERROR_CUT = 240;
const DATA_CUT = 320;
export const PLACEHOLDER_WAITING = 'Waiting for data from device...';

export function resetPlaceholder(message) {
  el.placeholder.textContent = message;
  el.placeholder.hidden = false;
}

export function clearData() {
  el.valueBody.textContent = '';
  el.valueTable.hidden = true;
  state.sections = {};
  el.valuesAge.hidden = true;
  el.valueView.classList.remove('stale');
  el.rawBody.textContent = '';
  state.errors = [];
  renderErrors();
}

// True when the event would change the value table.
function showsValues(ev) {
  if (ev.success !== true || !isObject(ev.data)) return false;
  const fields = fieldsFor(state.deviceType, ev.command);
  return !!(fields && fields.length);
}

// One section per command with a field list, each from its own newest event.
function renderValues() {
  const commands = sectionCommands(state.deviceType);
  const body = document.createDocumentFragment();
  commands.forEach((command) => {
    if (commands.length > 1) {
      const head = document.createElement('tr');
      head.className = 'section';
      head.dataset.command = command;
      const title = document.createElement('th');
      title.colSpan = 2;
      title.scope = 'colgroup';
      title.textContent = SECTION_LABEL[command] || command;
      head.appendChild(title);
      body.appendChild(head);
    }
    renderSection(body, command, state.sections[command] || { data: {} });
  });
  el.placeholder.hidden = true;
  el.valueBody.textContent = '';
  el.valueBody.appendChild(body);
  el.valueTable.hidden = false;
  renderAge();
}

function renderSection(body, command, ev) {
  fieldsFor(state.deviceType, command).forEach((field) => {
    const row = document.createElement('tr');
    const name = document.createElement('th');
    name.scope = 'row';
    name.textContent = field.label;
    const cell = document.createElement('td');
    const value = own(ev.data, field.key) ? ev.data[field.key] : null;
    cell.textContent = value === null || value === undefined ? '—' : text(value);
    row.appendChild(name);
    row.appendChild(cell);
    body.appendChild(row);
  });
}

const ANSWER_MS = 2000;  // what a poll's answers take to arrive

// How long ago the newest values were taken, as "updated N s ago".
export function ageText() {
  const seconds = Math.max(0, Math.round((Date.now() - state.valuesAt) / 1000));
  return 'updated ' + (seconds < 120 ? seconds + ' s' : duration(seconds)) + ' ago';
}

// Whether the newest values are older than one poll interval: a newer poll
// should have replaced them.
export function valuesStale() {
  return !!state.valuesAt && Date.now() - state.valuesAt > state.pollIntervalMs + ANSWER_MS;
}

// The age under the value table of the live view; stale values are greyed.
export function renderAge() {
  const shown = !!state.valuesAt && !el.valueTable.hidden && !state.pastView;
  el.valuesAge.hidden = !shown;
  el.valueView.classList.toggle('stale', shown && valuesStale());
  if (shown) el.valuesAge.textContent = ageText();
}

function renderData(ev) {
  const cell = document.createElement('td');
  if (ev.success !== true) {
    const message = text(ev.error);
    if (message) {
      const span = document.createElement('span');
      span.className = 'err';
      span.textContent = cut(message, ERROR_CUT);
      cell.appendChild(span);
    }
    return cell;
  }
  if (!isObject(ev.data)) return cell;
  let length = 0;
  let first = true;
  const keys = Object.keys(ev.data);
  for (let i = 0; i < keys.length; i++) {
    const value = ev.data[keys[i]];
    if (value === null || value === undefined || value === '') continue;
    const shown = text(value);
    if (!first) {
      const sep = document.createElement('span');
      sep.className = 'sep';
      sep.textContent = '·';
      cell.appendChild(sep);
      cell.appendChild(document.createElement('wbr')); // a line may break here
    }
    first = false;
    cell.appendChild(document.createTextNode(keys[i] + '=' + shown));
    length += keys[i].length + shown.length + 2;
    if (length > DATA_CUT) {
      cell.appendChild(document.createTextNode('…'));
      break;
    }
  }
  return cell;
}

function rawRow(ev) {
  const row = document.createElement('tr');
  const time = document.createElement('td');
  time.textContent = clockTime(ev.timestamp);
  const command = document.createElement('td');
  command.textContent = text(ev.command);
  command.title = text(ev.command);
  row.appendChild(time);
  row.appendChild(command);
  row.appendChild(renderData(ev));
  return row;
}

function trimRaw() {
  while (el.rawBody.rows.length > MAX_RAW_ROWS) el.rawBody.deleteRow(-1);
}

function renderErrors() {
  el.errorList.textContent = '';
  state.errors.forEach((entry) => {
    const item = document.createElement('li');
    item.textContent = entry;
    el.errorList.appendChild(item);
  });
  el.errorBox.hidden = state.errors.length === 0;
}

// An entry carries the failed poll's own time, in local time.
function pushError(message, timestamp) {
  const at = parseTime(timestamp) || new Date();
  state.errors.push(clockFormat.format(at) + ' — ' + message);
  while (state.errors.length > MAX_ERRORS) state.errors.shift();
}

// Processes events in order, oldest first. Errors reach the error list only
// in the live view; a past session's errors show in the raw table alone.
// `arrived`: when a streamed event reached the page, 0 for a requested list.
export function processEvents(events, live, arrived) {
  let valuesChanged = false;
  let errorsAdded = false;
  const rows = document.createDocumentFragment();
  const start = Math.max(0, events.length - MAX_RAW_ROWS);
  for (let i = 0; i < events.length; i++) {
    const ev = events[i];
    if (showsValues(ev)) {
      state.sections[ev.command] = ev;
      valuesChanged = true;
      const taken = parseTime(ev.timestamp);
      state.valuesAt = arrived || (taken ? taken.getTime() : Date.now());
    } else if (live && ev.success !== true && text(ev.error) !== '') {
      pushError(text(ev.error), ev.timestamp);
      errorsAdded = true;
    }
    if (i >= start) rows.insertBefore(rawRow(ev), rows.firstChild);
  }
  if (valuesChanged) renderValues();
  announce('events', events, live, arrived || 0);
  if (errorsAdded) renderErrors();
  el.rawBody.insertBefore(rows, el.rawBody.firstChild);
  trimRaw();
}

export function validEvents(list) {
  return Array.isArray(list) ? list.filter(isObject) : [];
}

el.rawToggle.addEventListener('change', () => {
  el.rawView.hidden = !el.rawToggle.checked;
  el.valueView.hidden = el.rawToggle.checked;
});

let copyTimer = 0;
el.copyErrors.addEventListener('click', () => {
  if (!navigator.clipboard || !navigator.clipboard.writeText) return;
  navigator.clipboard.writeText(state.errors.join('\n')).then(() => {
    el.copyErrors.textContent = 'Copied!';
    clearTimeout(copyTimer);
    copyTimer = setTimeout(() => { el.copyErrors.textContent = 'Copy to clipboard'; }, 2000);
  }, () => { /* clipboard refused: the button keeps its label */ });
});
