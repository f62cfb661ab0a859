// Past sessions: the "Past Devices" list from the status answer, and the
// past view of one closed session (its events, chart, downloads and report),
// left by "← Back".

import { el, text, isObject, detailLine, sessionPath, api, state, listen, longLabel } from './util.js';
import { processEvents, validEvents, clearData, resetPlaceholder, PLACEHOLDER_WAITING } from './values.js';
import { startChart, stopChart } from './chart.js';
import { stopLive, clearOfflineBanner, loadStatus } from './live.js';
import { showPastChecks, leavePastChecks } from './checks.js';

const PAST_LIMIT = 2000;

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
    view.addEventListener('click', () => openPastView(item));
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

function openPastView(item) {
  const token = ++state.pastToken;
  const id = text(item.id);
  const type = text(item.type);
  state.pastView = true;
  el.setupRow.hidden = true;
  el.dataSection.hidden = true;
  el.history.hidden = true;
  stopLive();
  state.deviceType = type;
  el.dataTitle.textContent = longLabel(type) + ' — Past data';
  clearData();
  resetPlaceholder('Loading events...');
  el.pastTitle.textContent = (text(item.ip) || 'Device') + ' · ' + longLabel(type);
  el.pastDetail.textContent = detailLine(item);
  el.pastCsv.href = sessionPath(id, '/export/csv');
  el.pastJson.href = sessionPath(id, '/export/json');
  el.pastColumns.href = sessionPath(id, '/export/columns');
  el.pastChecks.href = sessionPath(id, '/export/checks');
  el.pastXlsx.href = sessionPath(id, '/export/xlsx');
  state.pastItem = item;
  clearOfflineBanner();
  el.figures.hidden = true;
  startChart(sessionPath(id, '/series'), false);
  showPastChecks(id);
  el.pastBanner.hidden = false;
  el.statusRow.hidden = true;
  el.wideDownloads.hidden = true;
  el.dataSection.hidden = false;
  el.disconnectButton.hidden = true;
  el.confirmCard.hidden = true;
  window.scrollTo(0, 0);
  api('GET', sessionPath(id, '/events') + '?limit=' + PAST_LIMIT).then((res) => {
    if (token !== state.pastToken) return;
    if (!res.ok || !Array.isArray(res.data)) {
      resetPlaceholder('Could not load events.');
      return;
    }
    const events = validEvents(res.data);
    if (!events.length) {
      resetPlaceholder('No events captured for this device.');
      return;
    }
    el.placeholder.hidden = true;
    processEvents(events, false);
  }).catch(() => {
    if (token === state.pastToken) resetPlaceholder('Could not load events.');
  });
}

el.pastBack.addEventListener('click', () => {
  state.pastToken++;
  stopChart();
  el.report.hidden = true;
  state.pastView = false;
  leavePastChecks();
  el.pastBanner.hidden = true;
  el.statusRow.hidden = false;
  el.wideDownloads.hidden = false;
  el.dataSection.hidden = true;
  el.setupRow.hidden = false;
  el.history.hidden = el.historyList.childElementCount === 0;
  clearData();
  resetPlaceholder(PLACEHOLDER_WAITING);
  el.dataTitle.textContent = 'Live Data';
  loadStatus();
});
