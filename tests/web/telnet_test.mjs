// The web page's telnet client (web/telnet.js) on byte scripts: what it answers, what it takes
// out of the form's bytes, and the keys it sends. Each script is fed whole and again a byte at a
// time: a command cut between two WebSocket messages must come out the same. The answers to the
// form's real requests are also checked end to end, through websockify and the real form, by
// browser_test.mjs.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { test } from 'node:test';

const require = createRequire(import.meta.url);
const { Telnet, KeyBytes } = require('../../web/telnet.js');

const IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
const BINARY = 0, ECHO = 1, SGA = 3, TTYPE = 24, NAWS = 31, NEW_ENVIRON = 39, LINEMODE = 34;
const bytesOf = (text) => [...text].map((c) => c.charCodeAt(0));

// The answers and the screen's bytes for a script fed in `pieces`; with `start`, the client
// first makes its offers, as the page does when the call opens.
function run(pieces, start) {
  const answers = [];
  const telnet = new Telnet((bytes) => answers.push(...bytes));
  if (start) telnet.start();
  const data = [];
  for (const piece of pieces) data.push(...telnet.receive(Uint8Array.from(piece)));
  return { answers, data };
}

function check(script, answers, data = [], name = '', start = false) {
  const whole = run([script], start);
  assert.deepEqual(whole.answers, answers, `${name}: answers`);
  assert.deepEqual(whole.data, data, `${name}: data`);
  const byByte = run(script.map((b) => [b]), start);
  assert.deepEqual(byByte, whole, `${name}: a byte at a time`);
}

test('the form\'s requests get their answers, each once', () => {
  const requests = [IAC, WILL, ECHO, IAC, WILL, SGA, IAC, WILL, BINARY, IAC, DO, BINARY,
                    IAC, DO, NAWS, IAC, DO, TTYPE, IAC, SB, TTYPE, 1, IAC, SE];
  const answers = [IAC, DO, ECHO, IAC, DO, SGA, IAC, DO, BINARY, IAC, WILL, BINARY,
                   IAC, WILL, NAWS, IAC, SB, NAWS, 0, 80, 0, 25, IAC, SE, IAC, WILL, TTYPE,
                   IAC, SB, TTYPE, 0, ...bytesOf('xterm-16color'), IAC, SE];
  check(requests, answers);
  // Said again (as the answers to answers would be), nothing more is said.
  check([...requests, ...requests.slice(0, 18)], answers);
});

test('offered as the call opens, the type and the size are told once the form agrees', () => {
  const requests = [IAC, WILL, ECHO, IAC, WILL, SGA, IAC, WILL, BINARY, IAC, DO, BINARY,
                    IAC, DO, NAWS, IAC, DO, TTYPE, IAC, SB, TTYPE, 1, IAC, SE];
  const offers = [IAC, WILL, TTYPE, IAC, WILL, NAWS];
  const ttype = [IAC, SB, TTYPE, 0, ...bytesOf('xterm-16color'), IAC, SE];
  check(requests, [...offers, IAC, DO, ECHO, IAC, DO, SGA, IAC, DO, BINARY, IAC, WILL, BINARY,
                   IAC, SB, NAWS, 0, 80, 0, 25, IAC, SE, ...ttype], [], 'the form agrees', true);
  // A form that refuses them: the refusals are answers, so nothing is said to them, and the
  // type is told to nobody.
  check([IAC, DONT, TTYPE, IAC, DONT, NAWS, IAC, SB, TTYPE, 1, IAC, SE], offers, [],
        'the form refuses', true);
});

test('options nobody asked for are refused once, and a refusal is never answered', () => {
  const cases = [
    { name: 'WILL of another option', script: [IAC, WILL, LINEMODE], answers: [IAC, DONT, LINEMODE] },
    { name: 'DO of another option', script: [IAC, DO, NEW_ENVIRON], answers: [IAC, WONT, NEW_ENVIRON] },
    { name: 'asked again after the refusal', script: [IAC, WILL, LINEMODE, IAC, WILL, LINEMODE,
                                                     IAC, DO, ECHO, IAC, DO, ECHO],
      answers: [IAC, DONT, LINEMODE, IAC, WONT, ECHO] },
    { name: 'WONT and DONT of options that are off', script: [IAC, WONT, ECHO, IAC, DONT, NAWS,
                                                             IAC, WONT, LINEMODE],
      answers: [] },
    { name: 'an option turned off after it was on is agreed to, once',
      script: [IAC, WILL, ECHO, IAC, WONT, ECHO, IAC, WONT, ECHO, IAC, DO, BINARY, IAC, DONT, BINARY],
      answers: [IAC, DO, ECHO, IAC, DONT, ECHO, IAC, WILL, BINARY, IAC, WONT, BINARY] },
    { name: 'the terminal type asked for before TTYPE was agreed',
      script: [IAC, SB, TTYPE, 1, IAC, SE], answers: [] },
  ];
  for (const c of cases) check(c.script, c.answers, [], c.name);
});

test('commands and subnegotiations are taken out of the screen\'s bytes', () => {
  const cases = [
    { script: [65, IAC, IAC, 66], data: [65, 255, 66] },  // IAC IAC is one 0xFF
    { script: [65, IAC, 241, 66, IAC, 249, 67], data: [65, 66, 67] },  // NOP, GA
    { script: [0xE2, 0x95, IAC, WONT, LINEMODE, 0x90], data: [0xE2, 0x95, 0x90] },
    // A subnegotiation of any length, IAC IAC and IAC SE inside it, is dropped whole.
    { script: [65, IAC, SB, 200, ...new Array(500).fill(66), IAC, IAC, 67, IAC, SE, 68],
      data: [65, 68] },
  ];
  for (const c of cases) check(c.script, [], c.data);
});

test('keys go out as a PC sends them, in UTF-8', () => {
  const cases = [
    ['\x7f', [8]],          // xterm.js's Backspace
    ['\r', [13]],           // Enter
    ['\x1b', [27]],         // Esc
    ['Ace', [65, 99, 101]],
    ['\x1b[A', [27, 91, 65]],  // an arrow, as xterm.js gives it
    ['Jörg', [74, 0xC3, 0xB6, 114, 103]],
    ['a\x7f', [97, 127]],   // a paste is taken as it is
  ];
  for (const [text, bytes] of cases) assert.deepEqual(KeyBytes(text), bytes, JSON.stringify(text));
});
