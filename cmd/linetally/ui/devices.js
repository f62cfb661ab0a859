// What the page knows of each device type: its labels, its default port and,
// per command, the fields the value table shows in display order. A command
// with an empty list never changes the table.

import { own } from './util.js';

export const DEVICE_FIELDS = {
  iq4: {
    label: 'Metal Detector',
    port: 10010,
    portHelp: 'Default for LOMA IQ4 metal detectors is 10010.',
    commands: {
      general: [
        { key: 'product_name', label: 'Product' },
        { key: 'accept_count', label: 'Accepts' },
        { key: 'reject_count', label: 'Rejects' },
        { key: 'current_resultant', label: 'Signal' },
        { key: 'threshold', label: 'Threshold' },
        { key: 'machine_status', label: 'Machine Status' },
        { key: 'machine_id', label: 'Machine ID' },
        { key: 'frequency', label: 'Frequency' }
      ],
      contaminants: []
    }
  },
  cw3: {
    label: 'Checkweigher',
    port: 10010,
    portHelp: 'Default for LOMA CW3 checkweighers is 10010.',
    commands: {
      current_stats: [
        { key: 'batch_number', label: 'Batch' },
        { key: 'packs_accepted', label: 'Accepted' },
        { key: 'packs_rejected_total', label: 'Rejected' },
        { key: 'mean_weight', label: 'Mean Weight (g)' },
        { key: 'std_dev', label: 'Std Dev (g)' },
        { key: 't1t2_percent', label: 'T1T2 %' },
        { key: 'metal_count', label: 'Metal Rejects' },
        { key: 'misweigh_rejects', label: 'Misweigh Rejects' }
      ],
      machine: [
        { key: 'identity', label: 'Machine' },
        { key: 'machine_status', label: 'Status' }
      ],
      product_settings: [
        { key: 'product_name', label: 'Product' },
        { key: 'nominal', label: 'Nominal (g)' },
        { key: 'low_reject', label: 'Low Reject (g)' },
        { key: 'high_reject', label: 'High Reject (g)' },
        { key: 'batch_code', label: 'Batch Code' }
      ]
    }
  }
};

// Long labels of past sessions.
export const DEVICE_LABEL = {
  iq4: 'Metal Detector (LOMA IQ4)',
  cw3: 'Checkweigher (LOMA CW3)'
};

export const DEFAULT_PORT = 10010;

// The order of the value table's sections; commands missing here follow.
const SECTION_ORDER = { cw3: ['current_stats', 'product_settings', 'machine'], iq4: ['general'] };
export const SECTION_LABEL = { current_stats: 'Current stats', product_settings: 'Product settings', machine: 'Machine', general: 'General' };

export function shortLabel(type) {
  return own(DEVICE_FIELDS, type) ? DEVICE_FIELDS[type].label : '';
}

export function longLabel(type) {
  if (own(DEVICE_LABEL, type)) return DEVICE_LABEL[type];
  return type ? type : 'Device';
}

export function fieldsFor(type, command) {
  if (!own(DEVICE_FIELDS, type)) return null;
  const commands = DEVICE_FIELDS[type].commands;
  return own(commands, command) ? commands[command] : null;
}

// Commands with a field list for a type, in display order.
export function sectionCommands(type) {
  const commands = DEVICE_FIELDS[type].commands;
  const order = (SECTION_ORDER[type] || []).slice();
  Object.keys(commands).forEach((c) => { if (order.indexOf(c) < 0) order.push(c); });
  return order.filter((c) => commands[c] && commands[c].length);
}
