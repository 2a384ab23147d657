// Prints sdp-transform's reading of an SDP file as JSON, with each fmtp's parameters split out
// (a parameter without a value reads as true). Usage: node parse.js FILE
'use strict';
const sdpTransform = require('sdp-transform');

const text = require('fs').readFileSync(process.argv[2], 'utf8');
const session = sdpTransform.parse(text);
for (const media of session.media) {
  for (const fmtp of media.fmtp) {
    fmtp.params = sdpTransform.parseParams(fmtp.config);
  }
}
process.stdout.write(JSON.stringify(session, (key, value) => (value === undefined ? true : value)));
