// The "Record check" form of the checks card: test pieces for a metal
// detector, a test weight or the check routine for a checkweigher, and
// corrections of a recorded check. The checks card (checks.js) fetches this
// module when the form is first opened; its markup (checks_form.html) and
// style come with it. The person's name and the piece sizes are remembered
// on this device.

import { setMessage, styleSheet, markup } from './util.js';
import { ui, stored, store, NAME_KEY } from './checks.js';

const [, fragment] = await Promise.all([styleSheet('forms.css'), markup('checks_form.html')]);
ui.intervalRow.before(fragment);
const $ = (id) => document.getElementById(id);
const fields = {
  form: $('checks-form'), pieces: $('checks-pieces'), weight: $('checks-weight'), who: $('checks-who'),
  note: $('checks-note'), reasonRow: $('checks-reason-row'), reason: $('checks-reason'), title: $('checks-form-title'),
  cancel: $('checks-cancel'), message: $('checks-message'), mode: $('checks-cw3-mode'),
  testWeight: $('checks-test-weight'), shownWeight: $('checks-shown-weight'), tolerance: $('checks-tolerance'),
  routine: $('checks-routine'), weights: $('checks-weights'), routineRow: $('checks-routine-row')
};

const SIZES_KEY = 'tessaline.checks.sizes';
const PIECES = [['ferrous', 'Ferrous'], ['non_ferrous', 'Non-ferrous'], ['stainless', 'Stainless steel']];

function buildPieces() {
  const sizes = stored(SIZES_KEY, {});
  fields.pieces.replaceChildren(...PIECES.map(([key, label]) => {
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

let session = '';        // the open session the check is for
let type = '';
let correcting = 0;      // seq of the check being corrected, 0 for a new check
let recorded = () => {};

// Opens the form for a new check (`corrects` 0) or a correction of check
// `corrects` of `on`, the open session ({ session, type }); `done(record)`
// runs once a check was recorded.
export function openForm(corrects, on, done) {
  session = on.session;
  type = on.type;
  recorded = done;
  correcting = corrects || 0;
  fields.title.textContent = correcting ? 'Correct check ' + correcting : 'Record check';
  fields.reasonRow.hidden = !correcting;
  fields.reason.value = '';
  fields.who.value = stored(NAME_KEY, '');
  fields.note.value = '';
  fields.pieces.hidden = type !== 'iq4';
  fields.weight.hidden = type !== 'cw3';
  if (type === 'iq4') buildPieces();
  setMessage(fields.message, '');
  fields.form.hidden = false;
  ui.open.hidden = true;
  (fields.who.value ? fields.form.querySelector('input,select') : fields.who).focus();
}

function closeForm() {
  fields.form.hidden = true;
  ui.open.hidden = false;
}

fields.cancel.addEventListener('click', closeForm);
fields.mode.addEventListener('change', () => {
  const routine = fields.mode.value === 'routine';
  fields.weights.hidden = routine;
  fields.routineRow.hidden = !routine;
});

function number(input) {
  return input.value.trim() === '' ? null : Number(input.value);
}

fields.form.addEventListener('submit', (ev) => {
  ev.preventDefault();
  const body = { session: session, who: fields.who.value, note: fields.note.value };
  if (correcting) {
    body.corrects = correcting;
    body.reason = fields.reason.value;
  }
  if (type === 'iq4') {
    const sizes = stored(SIZES_KEY, {});
    body.pieces = [];
    for (const row of fields.pieces.querySelectorAll('.checks-piece')) {
      const choice = row.querySelector('input[type=radio]:checked');
      if (!choice || choice.value === 'skip') continue;
      const size = number(row.querySelector('input[type=number]'));
      body.pieces.push({ piece: row.dataset.piece, size_mm: size, detected: choice.value === 'yes' });
      if (size !== null) sizes[row.dataset.piece] = size;
    }
    store(SIZES_KEY, sizes);
  } else if (fields.mode.value === 'routine') {
    body.routine = fields.routine.value;
  } else {
    body.test_weight_g = number(fields.testWeight);
    body.shown_weight_g = number(fields.shownWeight);
    body.tolerance_g = number(fields.tolerance);
  }
  setMessage(fields.message, 'Recording…');
  fetch('/api/checks', {
    method: 'POST', cache: 'no-store', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body)
  }).then((res) => res.text().then((raw) => {
    if (!res.ok) {
      // Nothing was recorded: the reason stays on show.
      setMessage(fields.message, 'Not recorded: ' + raw.trim(), 'error');
      return;
    }
    store(NAME_KEY, body.who.trim());
    closeForm();
    recorded(JSON.parse(raw));
  })).catch(() => setMessage(fields.message, 'Not recorded: the program did not answer', 'error'));
});
