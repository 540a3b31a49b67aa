'use strict';
// Loads the built vpn_control_addon module: VANTORQ_VPN_CONTROL_ADDON names it when set (tests,
// development); otherwise it sits beside this file, where the build and a packaged copy put it.
const path = require('node:path');

const modulePath =
  process.env.VANTORQ_VPN_CONTROL_ADDON || path.join(__dirname, 'vpn_control_addon.node');

module.exports = require(modulePath);
