// Writes the pin cursor: an SVG (32 x 40, hot spot 16,39 at the pin's tip) and its PNG renderings
// at 32 x 40 and 64 x 80, drawn by rsvg-convert (Debian's librsvg2-bin).
import { execFileSync } from 'node:child_process';
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const PIN_PATH = 'M 16 39 L 6.47 18.41 A 10.5 10.5 0 1 1 25.53 18.41 Z';

export const PIN_SVG = `<svg xmlns="http://www.w3.org/2000/svg" width="32" height="40" viewBox="0 0 32 40">
<path d="${PIN_PATH}" fill="#ff3b30" stroke="rgba(10,10,10,.75)" stroke-width="1.3"/>
<circle cx="16" cy="14" r="3.7" fill="#fff" opacity=".92"/>
</svg>
`;

export function writeCursors(folder) {
  mkdirSync(folder, { recursive: true });
  const svg = join(folder, 'pin.svg');
  writeFileSync(`${svg}.tmp`, PIN_SVG);
  renameSync(`${svg}.tmp`, svg);
  for (const [name, width, height] of [['pin.png', 32, 40], ['pin@2x.png', 64, 80]]) {
    const png = join(folder, name);
    execFileSync('rsvg-convert', ['--width', String(width), '--height', String(height), '--output', `${png}.tmp`, svg]);
    renameSync(`${png}.tmp`, png);
  }
}
