// Where alarm notifications go: the webhook and the e-mail relay, in a
// panel of the alarms card. The program shows and changes them only for the
// page opened on the workstation itself (a loopback address); elsewhere the
// panel says so in the program's own words. Secrets are typed, never shown:
// the program says only whether one is set, and an empty secret field keeps
// the one there is. The settings are read each time the panel is opened.
// The panel's box belongs to the alarms card (alarms.js), which fetches
// this module when the panel is first opened; the inside is made here.

import { make, isObject, text, setMessage, styleSheet } from './util.js';

await styleSheet('forms.css');

// The settings' keys, their labels and input kinds, in the panel's order.
const FIELDS = [
  ['webhook_url', 'Webhook URL', 'url', 'https://chat.plant.example/hooks/line3'],
  ['secret_header', 'Webhook secret header', 'text', 'X-Line-Secret'],
  ['webhook_secret', 'Webhook secret', 'password', ''],
  ['smtp_host', 'Mail relay (SMTP host)', 'text', 'relay.plant.example'],
  ['smtp_port', 'Relay port', 'number', '587'],
  ['smtp_user', 'Relay user', 'text', ''],
  ['smtp_password', 'Relay password', 'password', ''],
  ['smtp_ca_file', 'CA file of the relay (optional)', 'text', ''],
  ['mail_from', 'Mail from', 'email', 'linetally@plant.example'],
  ['mail_to', 'Mail to (commas between)', 'text', 'qa@plant.example, line3@plant.example'],
];
const SECRETS = { webhook_secret: true, smtp_password: true };

const stateLine = make('p', 'msg');
const form = make('form', 'notify-settings-form');
form.noValidate = true;
form.hidden = true;
const inputs = {};
for (const [key, label, type, placeholder] of FIELDS) {
  const row = make('label', 'notify-field');
  const input = make('input', 'notify-input');
  input.type = type;
  input.name = key;
  input.placeholder = placeholder;
  input.autocomplete = 'off';
  inputs[key] = input;
  row.append(make('span', 'notify-label', label), input);
  form.append(row);
}
const saveButton = make('button', 'btn btn-primary', 'Save notification settings');
saveButton.type = 'submit';
const foot = make('div', 'notify-settings-foot');
foot.append(saveButton);
const message = make('p', 'msg');
form.append(foot, message);

// Puts the panel's inside into `box`, the alarms card's settings panel.
export function fillNotifySettings(box) {
  box.append(stateLine, form);
}

function render(data) {
  form.hidden = false;
  for (const [key] of FIELDS) {
    const input = inputs[key];
    if (SECRETS[key]) {
      const state = key === 'webhook_secret' ? data.webhook_secret : data.smtp_password;
      input.value = '';
      input.placeholder = 'Now ' + text(state) + '; type to change';
    } else if (key === 'mail_to') {
      input.value = Array.isArray(data.mail_to) ? data.mail_to.join(', ') : '';
    } else if (key === 'smtp_port') {
      input.value = data.smtp_host ? String(data.smtp_port) : '';
    } else {
      input.value = text(data[key]);
    }
  }
  if (data.settings_problem) {
    setMessage(stateLine, text(data.settings_problem), 'error');
  } else {
    const channels = isObject(data.channels) ? data.channels : {};
    const on = ['webhook', 'email'].filter((c) => isObject(channels[c]) && channels[c].state === 'on');
    setMessage(stateLine, on.length ? 'Sending to: ' + on.join(' and ').replace('email', 'e-mail')
                                    : 'No notifications are sent', '');
  }
}

// Reads the answer as text: a refusal's words are the program's own.
function request(method, body) {
  const options = { method: method, cache: 'no-store' };
  if (body !== undefined) {
    options.headers = { 'Content-Type': 'application/json' };
    options.body = JSON.stringify(body);
  }
  return fetch('/api/notifications', options).then((res) => res.text().then((raw) => {
    let data = null;
    if (res.ok) { try { data = JSON.parse(raw); } catch (e) { data = null; } }
    return { ok: res.ok, raw: raw.trim(), data: data };
  }));
}

// Reads the settings afresh: called on every opening of the panel.
export function loadNotifySettings() {
  request('GET').then((answer) => {
    if (!answer.ok || !isObject(answer.data)) {
      form.hidden = true;
      setMessage(stateLine, answer.raw || 'The settings could not be read', 'error');
      return;
    }
    render(answer.data);
  }).catch(() => setMessage(stateLine, 'The settings could not be read: the program did not answer', 'error'));
}

form.addEventListener('submit', (event) => {
  event.preventDefault();
  const change = {};
  for (const [key] of FIELDS) {
    const value = inputs[key].value.trim();
    if (SECRETS[key]) {
      if (value) change[key] = value;
    } else if (key === 'mail_to') {
      change.mail_to = value ? value.split(/[\s,;]+/).filter((a) => a) : [];
    } else if (key === 'smtp_port') {
      if (value) change.smtp_port = Number(value);
    } else {
      change[key] = value;
    }
  }
  request('POST', change).then((answer) => {
    if (!answer.ok) {
      setMessage(message, 'Not saved: ' + answer.raw, 'error');
      return;
    }
    if (isObject(answer.data)) render(answer.data);
    setMessage(message, 'Notification settings saved', 'success');
  }).catch(() => setMessage(message, 'Not saved: the program did not answer', 'error'));
});
