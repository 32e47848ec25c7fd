// What xterm.js (headless) keeps of the state a program sets besides the
// cells, for the screen model's tests to compare against.
//   node state.js RUNS.json MODULES
// RUNS.json: a JSON list of runs [{"cols": 40, "rows": 6, "hex": "1b5d..."}, ...];
// writes a JSON list with one text per run: the hyperlinks of the cells of
// each line ("scrollback N", "main N" and, while it shows, "alt N", each with
// its runs of cells with the same link as "link COLUMN+LENGTH ID|URI"), the palette and
// the default and cursor colours the program set, the title stack and the title.
const fs = require('fs');
const { Terminal } = require(require.resolve('@xterm/headless', { paths: [process.argv[3]] }));

const hex = (c) => c.map((v) => v.toString(16).padStart(2, '0')).join('');

function linkLines(t, buffer, names) {
  const links = t._core._oscLinkService;
  let out = '';
  for (let y = 0; y < buffer.length; y++) {
    const l = buffer.getLine(y);
    let s = '';
    // A link by its id and URI: xterm.js registers each link without an id
    // anew, where the model keeps one link per id and URI.
    const linkAt = (x) => {
      const id = l.getCell(x).extended.urlId;
      const d = id ? links.getLinkData(id) : undefined;
      return d ? `${d.id || ''}|${d.uri}` : '';
    };
    for (let x = 0; x < l.length; ) {
      const link = linkAt(x);
      let e = x + 1;
      while (e < l.length && linkAt(e) === link) e++;
      if (link) s += ` link ${x}+${e - x} ${link}`;
      x = e;
    }
    const [name, at] = names(y, buffer);
    if (s) out += `${name} ${at}${s}\n`;
  }
  return out;
}

function state(run) {
  return new Promise((resolve) => {
    const t = new Terminal({
      cols: run.cols, rows: run.rows, scrollback: 1000, allowProposedApi: true,
      windowOptions: { pushTitle: true, popTitle: true },
    });
    const palette = new Map();
    const special = { 256: '-', 257: '-', 258: '-' };
    t._core._inputHandler.onColor((events) => {
      for (const e of events) {
        if (e.type === 1 && e.index < 256) palette.set(e.index, hex(e.color));
        if (e.type === 1 && e.index >= 256) special[e.index] = hex(e.color);
        if (e.type === 2 && e.index === undefined) palette.clear();
        if (e.type === 2 && e.index < 256) palette.delete(e.index);
        if (e.type === 2 && e.index >= 256) special[e.index] = '-';
      }
    });
    let title = '';
    t.onTitleChange((s) => { title = s; });
    t.write(Buffer.from(run.hex, 'hex'), () => {
      const normal = t.buffer.normal;
      let out = linkLines(t, normal, (y, b) => (y < b.baseY ? ['scrollback', y] : ['main', y - b.baseY]));
      if (t.buffer.active.type === 'alternate') out += linkLines(t, t.buffer.alternate, (y) => ['alt', y]);
      out += 'palette' + [...palette.keys()].sort((a, b) => a - b).map((i) => ` ${i}=${palette.get(i)}`).join('') + '\n';
      out += `fg ${special[256]} bg ${special[257]} cursor ${special[258]}\n`;
      out += 'titles' + t._core._inputHandler._windowTitleStack.map((s) => ` [${s}]`).join('') + ` title [${title}]\n`;
      t.dispose();
      resolve(out);
    });
  });
}

(async () => {
  const runs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const out = [];
  for (const run of runs) out.push(await state(run));
  process.stdout.write(JSON.stringify(out));
})();
