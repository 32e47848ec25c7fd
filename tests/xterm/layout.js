// Lays out terminal output with xterm.js (headless), for the screen model's
// tests to compare against.
//   node layout.js RUNS.json MODULES
// MODULES: the node_modules folder that holds @xterm/headless. RUNS.json: a
// JSON list of runs:
//   [{"cols": 80, "rows": 24, "steps": [{"hex": "1b5b..."}, {"cols": 60, "rows": 24}, ...]}, ...]
// and writes a JSON list with one text per run: every line of the scrollback
// ("H") and of the screen ("S"), "w" when the line continues the one above,
// its characters (trailing empty cells left out, written spaces kept), then
// the cursor (a column past the last when a wrap is pending) and the number
// of lines in the scrollback. While the alternate screen shows, the main
// screen it hides follows the same way ("N" lines, then "behind" with its
// cursor and scrollback).
const fs = require('fs');
const { Terminal } = require(require.resolve('@xterm/headless', { paths: [process.argv[3]] }));

function layout(run) {
  return new Promise((resolve) => {
    const t = new Terminal({ cols: run.cols, rows: run.rows, scrollback: 1000, allowProposedApi: true });
    let i = 0;
    const next = () => {
      if (i >= run.steps.length) {
        const b = t.buffer.active;
        const out = [];
        for (let y = 0; y < b.length; y++) {
          const l = b.getLine(y);
          out.push((y < b.baseY ? 'H' : 'S') + (l.isWrapped ? 'w' : ' ') + '|' + l.translateToString(true));
        }
        out.push(`cursor ${b.cursorX},${b.cursorY} scrollback ${b.baseY}`);
        if (b.type === 'alternate') {
          const n = t.buffer.normal;
          for (let y = 0; y < n.length; y++) {
            const l = n.getLine(y);
            out.push('N' + (l.isWrapped ? 'w' : ' ') + '|' + l.translateToString(true));
          }
          out.push(`behind ${n.cursorX},${n.cursorY} scrollback ${n.baseY}`);
        }
        t.dispose();
        resolve(out.join('\n') + '\n');
        return;
      }
      const s = run.steps[i++];
      if (s.cols) {
        t.resize(s.cols, s.rows);
        next();
      } else {
        t.write(Buffer.from(s.hex, 'hex'), next);
      }
    };
    next();
  });
}

(async () => {
  const runs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const out = [];
  for (const run of runs) out.push(await layout(run));
  process.stdout.write(JSON.stringify(out));
})();
