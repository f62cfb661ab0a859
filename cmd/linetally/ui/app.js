// The dashboard's entry: loads every module of the page, reads the status
// once and keeps the live view's clocks running.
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
//   report.js   the session report and its printing (report_view.js,
//               fetched when a report is first opened, draws it)
//   history.js  past sessions and the past view
//   setup.js    connect form, disconnect, phone access
//   checks.js   the QA checks: due time, reminders, holds, recording
//               (checks_report.js: their part of the report)
//   alarms.js   active alarms, acknowledgement, alarm rules
//               (notify_settings.js: where notifications go)
//   state_dir.js the folder where this run keeps its data, at the foot
// A new concern gets its own module, imported here, which listens to the
// announcements of util.js; its markup goes into index.html.

import { el, state } from './util.js';
import { renderAge } from './values.js';
import { loadStatus, renderStatus } from './live.js';
import { renderFigures } from './figures.js';
import './report.js';
import './history.js';
import './setup.js';
import './checks.js';
import './alarms.js';
import './notify_settings.js';
import './state_dir.js';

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
