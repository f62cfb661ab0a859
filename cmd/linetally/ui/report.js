// The session report: a session's figures from the report route (times,
// availability, production or detection, the QA checks) under the site and
// line name and the program's version, shown in a card of its own and
// printed alone.

import { el, text, isObject, sessionPath, api, state } from './util.js';

// The report's drawing (with its checks and alarms parts) is fetched when a
// report is first opened: most loads of the page never show one.
let view = null;
function reportView() {
  if (!view) view = import('./report_view.js').catch((err) => { view = null; throw err; });
  return view;
}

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
  Promise.all([version, reportView()]).then(([v, { programLine }]) => {
    if (!v) version = null;  // asked again with the next report
    el.reportProgram.textContent = programLine(v);
  }).catch(() => {});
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
  Promise.all([api('GET', url), reportView()]).then(([res, { renderReport, siteLine }]) => {
    if (!res.ok || !isObject(res.data)) {
      el.reportBody.textContent = 'Could not load the report.';
      return;
    }
    renderReport(res.data, { title: el.reportTitle, sub: el.reportSub, body: el.reportBody });
    el.reportSite.textContent = siteLine(typeof res.data.site === 'string' ? res.data.site : '');
  }).catch(() => { el.reportBody.textContent = 'Could not load the report.'; });
}

el.liveReport.addEventListener('click', () => { openReport('/api/report', state.liveID); });
el.pastReport.addEventListener('click', () => {
  if (state.pastItem) openReport(sessionPath(text(state.pastItem.id), '/report'), text(state.pastItem.id));
});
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
