// The past view of one closed session: its events, chart, downloads, checks
// and report, in place of the live view until "← Back".

import { el, text, detailLine, sessionPath, api, state, longLabel } from './util.js';
import { processEvents, validEvents, clearData, resetPlaceholder, PLACEHOLDER_WAITING } from './values.js';
import { startChart, stopChart } from './chart.js';
import { stopLive, clearOfflineBanner, loadStatus } from './live.js';
import { showPastChecks, leavePastChecks } from './checks_past.js';
import { openPastReport } from './report.js';

const PAST_LIMIT = 2000;

export function openPastView(item) {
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
  if (el.confirmCard) el.confirmCard.hidden = true;  // there once setup.js came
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

el.pastReport.addEventListener('click', openPastReport);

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
