#!/usr/bin/env node
// Derives the mark for dark grounds from brand/logo.svg: lighter body tones and a view box
// trimmed to the artwork. Writes both marks into public/. Run after changing the artwork.
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const light = readFileSync(join(here, 'logo.svg'), 'utf8');

const ON_DARK = { '#1c1d1f': '#f2f2f2', '#3a3b3e': '#9a9b9e' };
const TIGHT_VIEW_BOX = '10 10 108 108';

let dark = light.replace(/viewBox="[^"]*"/, `viewBox="${TIGHT_VIEW_BOX}"`);
for (const [tone, lighter] of Object.entries(ON_DARK)) dark = dark.replaceAll(tone, lighter);

writeFileSync(join(here, '..', 'public', 'logo.svg'), light);
writeFileSync(join(here, '..', 'public', 'logo-on-dark.svg'), dark);
