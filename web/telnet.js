// The caller's side of a telnet call to the form, for the web page (quivet.js) and its test:
// the answers to the form's requests, the form's bytes with the commands taken out, and keys as
// a PC sends them. No browser needed: node loads it as a module too.
'use strict';

const QuivetTelnet = (function () {
  const Cols = 80;
  const Rows = 25;
  // The terminal type told to the form: UTF-8 glyphs and the sixteen ANSI colours, which the
  // page's theme makes the PC's own.
  const TerminalType = 'xterm-16color';

  const IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
  const BINARY = 0, ECHO = 1, SGA = 3, TTYPE = 24, NAWS = 31;
  const TTYPE_IS = 0, TTYPE_SEND = 1;
  // What the form may turn on at its end (it echoes, suppresses go-ahead, sends 8-bit data), and
  // what it may ask this end for (8-bit keys, the window's size, the terminal type).
  const HisOptions = new Set([BINARY, ECHO, SGA]);
  const OurOptions = new Set([BINARY, NAWS, TTYPE]);
  // A subnegotiation longer than this is none this end reads: the rest of it is dropped.
  const SubnegotiationBound = 64;

  // The caller's telnet conversation: each option on each side is on or off, or offered by this
  // end and not yet answered; an option is never turned on or refused twice, and an answer is
  // never answered (RFC 1143's rule).
  function Telnet(send) {
    this.send = send;
    this.his = new Set();     // options on at the form's end
    this.ours = new Set();    // options on at this end
    this.offered = new Set(); // options this end has offered (WILL), not yet answered
    this.refused = new Set(); // 'DONT n' and 'WONT n' already sent
    this.state = 'data';      // data, iac, neg, sb, sb-iac
    this.command = 0;         // the WILL, WONT, DO or DONT being read
    this.sub = [];            // the subnegotiation being read
  }

  // Offers the terminal type and the window size as the call opens, before the form asks (as
  // PuTTY and SyncTERM do): the form's own requests cross these, and it has the type one round
  // trip after its start, not two. It waits only so long for it before its first screen.
  Telnet.prototype.start = function () {
    for (const option of [TTYPE, NAWS]) {
      this.offered.add(option);
      this.send([IAC, WILL, option]);
    }
  };

  Telnet.prototype.turnOn = function (option) {
    this.ours.add(option);
    if (option === NAWS) this.send([IAC, SB, NAWS, 0, Cols, 0, Rows, IAC, SE]);
  };

  Telnet.prototype.refuse = function (verb, option) {
    const key = verb + ' ' + option;
    if (this.refused.has(key)) return;
    this.refused.add(key);
    this.send([IAC, verb, option]);
  };

  Telnet.prototype.negotiate = function (command, option) {
    switch (command) {
      case WILL:
        if (this.his.has(option)) return;  // on already: the answer to ours, or said again
        if (HisOptions.has(option)) {
          this.his.add(option);
          this.send([IAC, DO, option]);
        } else {
          this.refuse(DONT, option);
        }
        return;
      case WONT:
        if (!this.his.delete(option)) return;  // off already
        this.send([IAC, DONT, option]);
        return;
      case DO:
        if (this.offered.delete(option)) {  // the answer to this end's offer
          this.turnOn(option);
        } else if (this.ours.has(option)) {
          return;
        } else if (OurOptions.has(option)) {
          this.send([IAC, WILL, option]);
          this.turnOn(option);
        } else {
          this.refuse(WONT, option);
        }
        return;
      case DONT:
        if (this.offered.delete(option)) return;  // the offer refused
        if (!this.ours.delete(option)) return;
        this.send([IAC, WONT, option]);
        return;
    }
  };

  Telnet.prototype.subnegotiation = function (sub) {
    if (sub.length === 2 && sub[0] === TTYPE && sub[1] === TTYPE_SEND && this.ours.has(TTYPE)) {
      const name = Array.from(TerminalType, (c) => c.charCodeAt(0));
      this.send([IAC, SB, TTYPE, TTYPE_IS, ...name, IAC, SE]);
    }
  };

  // The form's bytes: commands and subnegotiations taken out and acted on, IAC IAC made one
  // 0xFF; what is left is the screen's (UTF-8), returned.
  Telnet.prototype.receive = function (bytes) {
    const data = new Uint8Array(bytes.length);
    let n = 0;
    for (const b of bytes) {
      switch (this.state) {
        case 'data':
          if (b === IAC) this.state = 'iac';
          else data[n++] = b;
          break;
        case 'iac':
          if (b === IAC) {
            data[n++] = b;
            this.state = 'data';
          } else if (b >= WILL && b <= DONT) {
            this.command = b;
            this.state = 'neg';
          } else if (b === SB) {
            this.sub = [];
            this.state = 'sb';
          } else {
            this.state = 'data';  // NOP, GA and the rest: nothing to do
          }
          break;
        case 'neg':
          this.negotiate(this.command, b);
          this.state = 'data';
          break;
        case 'sb':
          if (b === IAC) this.state = 'sb-iac';
          else if (this.sub.length < SubnegotiationBound) this.sub.push(b);
          break;
        case 'sb-iac':
          if (b === SE) {
            this.subnegotiation(this.sub);
            this.state = 'data';
          } else {
            if (b === IAC && this.sub.length < SubnegotiationBound) this.sub.push(b);
            this.state = 'sb';
          }
          break;
      }
    }
    return data.subarray(0, n);
  };

  // Keys as a PC sends them, in UTF-8, every 0xFF doubled.
  function KeyBytes(text) {
    // xterm.js sends DEL for Backspace; a PC sends BS. Enter is CR and Esc ESC already.
    if (text === '\x7f') text = '\x08';
    const bytes = [];
    for (const b of new TextEncoder().encode(text)) {
      bytes.push(b);
      if (b === IAC) bytes.push(IAC);
    }
    return bytes;
  }

  return { Telnet, KeyBytes, Cols, Rows, TerminalType };
})();

if (typeof module === 'object') module.exports = QuivetTelnet;
