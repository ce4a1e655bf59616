'use strict';
// The running processes, as tests look for what a run left behind.
const fs = require('node:fs');

// Processes whose command line names `text`, as "pid: command line".
function processesNaming(text) {
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (cmdline.includes(text)) found.push(`${pid}: ${cmdline.replace(/\0/g, ' ')}`);
    } catch { /* ended meanwhile */ }
  }
  return found;
}

module.exports = { processesNaming };
