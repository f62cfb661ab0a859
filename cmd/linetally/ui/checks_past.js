// A past session's checks in the checks card, as they stood when the session
// closed: the check then overdue, the hold it ended on, every hold window and
// a record changed after it was written; nothing can be recorded there.
// Part of the past view (past_view.js), fetched with it.

import { state, parseTime, text, isObject, sessionPath } from './util.js';
import { ui, hhmm, renderChecks, setLive, forgetSession } from './checks.js';

// Shows the checks of closed session `id` as they stood when it closed.
export function showPastChecks(id) {
  const token = state.pastToken;
  forgetSession();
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
