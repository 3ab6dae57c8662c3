import { render, screen, within } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import App from './App.svelte';
import { leaveSplash } from './test/page';

vi.hoisted(() => history.replaceState(null, '', '/'));

describe('the map without packs', () => {
  it('keeps its notice and adds the packs folder and the command that makes packs', async () => {
    render(App);
    await leaveSplash();
    const notice = (await screen.findByText('No map data')).closest('[role="status"]') as HTMLElement;
    expect(within(notice).getByText(/This build ships without tiles\./)).toBeTruthy();
    expect(await within(notice).findByText('/home/preview/.local/share/com.korvane.desktop/packs')).toBeTruthy();
    expect(within(notice).getByText('tools/regionpack region.osm.pbf --name "My Region"')).toBeTruthy();
  });
});
