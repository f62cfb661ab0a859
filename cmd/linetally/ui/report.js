// The session report: a session's figures from the report route (times,
// availability, production or detection, the QA checks) under the site and
// line name and the program's version, shown in a card of its own and
// printed alone. Fetched when a report is first asked for (app.js, and
// with the past view).

import { el, text, isObject, sessionPath, api, state, styleSheet } from './util.js';

import { renderReport, siteLine, programLine } from './report_view.js';

await styleSheet('report.css');

// The report's own page, to print or link alone.
const pageLink = document.createElement('a');
pageLink.className = 'btn';
pageLink.textContent = 'Open as page';
pageLink.target = '_blank';
pageLink.rel = 'noopener';
el.reportPrint.after(pageLink);

// The program's build, asked once: it does not change while the page is open.
let version = null;
function showProgram() {
  if (!version) version = api('GET', '/api/version').then((res) => (res.ok ? res.data : null)).catch(() => null);
  version.then((v) => {
    if (!v) version = null;  // asked again with the next report
    el.reportProgram.textContent = programLine(v);
  });
}

function openReport(url, id) {
  pageLink.href = '/report' + (id ? '?session=' + encodeURIComponent(id) : '');
  el.reportBody.textContent = 'Loading report...';
  el.reportTitle.textContent = 'Session report';
  el.reportSub.textContent = '';
  el.reportSite.textContent = '';
  el.report.hidden = false;
  el.report.scrollIntoView({ block: 'start' });
  showProgram();
  api('GET', url).then((res) => {
    if (!res.ok || !isObject(res.data)) {
      el.reportBody.textContent = 'Could not load the report.';
      return;
    }
    renderReport(res.data, { title: el.reportTitle, sub: el.reportSub, body: el.reportBody });
    el.reportSite.textContent = siteLine(typeof res.data.site === 'string' ? res.data.site : '');
  }).catch(() => { el.reportBody.textContent = 'Could not load the report.'; });
}

// The open session's report (the live view's "Report" button).
export function openLiveReport() {
  openReport('/api/report', state.liveID);
}

// The report of the session the past view shows.
export function openPastReport() {
  if (state.pastItem) openReport(sessionPath(text(state.pastItem.id), '/report'), text(state.pastItem.id));
}

el.reportClose.addEventListener('click', () => { el.report.hidden = true; });
el.reportPrint.addEventListener('click', () => {
  document.body.classList.add('printing');
  window.print();
});
// The browser's own print command prints the report alone too while it is open.
window.addEventListener('beforeprint', () => {
  if (!el.report.hidden) document.body.classList.add('printing');
});
window.addEventListener('afterprint', () => { document.body.classList.remove('printing'); });
