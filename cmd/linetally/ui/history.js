// Past sessions: the "Past Devices" list from the status answer, each with
// its downloads and "View data", which opens the past view (past_view.js,
// fetched when first needed); and, at the foot of the page, the folder where
// the program keeps them (a user's profile for the console program,
// ProgramData for the Windows service), asked once when the page loads.

import { el, text, isObject, detailLine, sessionPath, state, listen, longLabel, onDemand, api } from './util.js';

const pastView = onDemand(() => import('./past_view.js'));

function link(label, href, className) {
  const a = document.createElement('a');
  a.className = className;
  a.href = href;
  a.setAttribute('download', '');
  a.textContent = label;
  return a;
}

function renderHistory(items) {
  const list = document.createDocumentFragment();
  items.filter(isObject).forEach((item) => {
    const id = text(item.id);
    const card = document.createElement('div');
    card.className = 'card history-card';
    const info = document.createElement('div');
    info.className = 'history-text';
    const title = document.createElement('div');
    title.className = 'history-title';
    title.textContent = text(item.ip) + ' · ' + longLabel(text(item.type));
    const detail = document.createElement('div');
    detail.className = 'history-detail';
    detail.textContent = detailLine(item);
    info.appendChild(title);
    info.appendChild(detail);
    const actions = document.createElement('div');
    actions.className = 'history-actions';
    const view = document.createElement('button');
    view.type = 'button';
    view.className = 'btn btn-small';
    view.textContent = 'View data';
    view.addEventListener('click', () => {
      pastView().then((m) => m.openPastView(item)).catch(() => { view.textContent = 'Not loaded: try again'; });
    });
    actions.appendChild(view);
    actions.appendChild(link('CSV', sessionPath(id, '/export/csv'), 'btn btn-small'));
    actions.appendChild(link('JSON', sessionPath(id, '/export/json'), 'btn btn-small'));
    actions.appendChild(link('Columns', sessionPath(id, '/export/columns'), 'btn btn-small'));
    actions.appendChild(link('Excel', sessionPath(id, '/export/xlsx'), 'btn btn-small'));
    card.appendChild(info);
    card.appendChild(actions);
    list.appendChild(card);
  });
  el.historyList.textContent = '';
  el.historyList.appendChild(list);
  el.history.hidden = state.pastView || el.historyList.childElementCount === 0;
}

listen('status', (status) => renderHistory(Array.isArray(status.history) ? status.history : []));

api('GET', '/api/state-dir').then((res) => {
  if (!res.ok || !res.data || !res.data.state_dir) return;
  el.stateDir.textContent = res.data.state_dir;
  el.stateDirLine.hidden = false;
}).catch(() => {});
