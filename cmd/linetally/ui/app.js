// The dashboard's entry: loads the modules every view needs, reads the status
// once and keeps the live view's clocks running. What most loads never use
// is fetched when first needed (util.js's onDemand), marked "on demand" below.
//
// One module per concern, each a plain ES module served from the program:
//   util.js     the shared page state and the "status" and "events"
//               announcements; device types; elements by id, value
//               checks, time formats, the API call
//   live.js     status answer, setup and live views, recent events, live
//               stream, status row and banners
//   values.js   value table, raw table, error list
//   figures.js  the large figures against limits
//   chart.js    the trend chart
//   report.js   on demand: the session report and its printing
//               (report_view.js, fetched with it, draws it)
//   history.js  past sessions (on demand: past_view.js, the past view),
//               and the folder that keeps them, at the foot
//   setup.js    on demand: connect form, disconnect, phone access
//               (fetched by live.js for the setup view or a header button)
//   checks.js   the QA checks: due time, reminders, holds, the list
//               (on demand: checks_form.js, the record form;
//               checks_report.js, their part of the report)
//   alarms.js   active alarms, acknowledgement (on demand:
//               alarm_rules.js, the rules panel; notify_settings.js,
//               where notifications go)
// A new concern gets its own module, imported here, which listens to the
// announcements of util.js; its markup goes into index.html.

import { el, state, onDemand } from './util.js';
import { renderAge } from './values.js';
import { loadStatus, renderStatus } from './live.js';
import { renderFigures } from './figures.js';
import './history.js';
import './checks.js';
import './alarms.js';

const REPORT_TROUBLE = 'The report could not be loaded: the program did not answer. Try again.';

const report = onDemand(() => import('./report.js'));
el.liveReport.addEventListener('click', () => {
  report().then((m) => m.openLiveReport()).catch(() => window.alert(REPORT_TROUBLE));
});

const STATUS_REFRESH_MS = 5000;  // the status is asked again this often

setInterval(() => {
  if (!el.dataSection.hidden && !state.pastView) {
    renderStatus();
    renderAge();
    renderFigures();
  }
}, 1000);
setInterval(() => {
  if (!document.hidden) loadStatus(true);
}, STATUS_REFRESH_MS);

loadStatus();
