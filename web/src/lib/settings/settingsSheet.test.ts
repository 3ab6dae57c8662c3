import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { beforeEach, describe, expect, it } from 'vitest';
import { fakeCore } from '../../test/fakeCore';
import SettingsHarness from '../../test/SettingsHarness.svelte';
import { createCommandLayer } from '../core/commands';
import { preferences } from '../preferences';
import { PageStore } from '../store';

function openHarness() {
  const store = new PageStore(createCommandLayer(fakeCore(), true));
  render(SettingsHarness, { store });
  return { store, gear: screen.getByRole('button', { name: 'Settings' }) };
}

beforeEach(() => {
  preferences.distance = 'metric';
  preferences.speed = 'kmh';
  preferences.coordinates = 'decimal';
  preferences.profile = 'driving';
});

describe('settings sheet', () => {
  it('opens on Units first and reopens the page it was closed on', async () => {
    const { gear } = openHarness();
    expect(gear.getAttribute('aria-expanded')).toBe('false');
    await fireEvent.click(gear);
    const dialog = screen.getByRole('dialog', { name: 'Settings' });
    expect(gear.getAttribute('aria-expanded')).toBe('true');
    expect(within(dialog).getByRole('button', { name: 'Units' }).getAttribute('aria-pressed')).toBe('true');
    await fireEvent.click(within(dialog).getByRole('button', { name: 'Movement' }));
    await fireEvent.click(gear);
    expect(screen.queryByRole('dialog')).toBeNull();
    await fireEvent.click(gear);
    expect(screen.getByRole('button', { name: 'Movement' }).getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByRole('radiogroup', { name: 'Default profile' })).toBeTruthy();
  });

  it('takes the focus, closes on Escape and gives the focus back', async () => {
    const { store, gear } = openHarness();
    gear.focus();
    await fireEvent.click(gear);
    expect(document.activeElement).toBe(screen.getByRole('dialog'));
    await fireEvent.keyDown(screen.getByRole('radio', { name: 'Metric' }), { key: 'Escape' });
    expect(store.settings).toBeNull();
    expect(document.activeElement).toBe(gear);
  });

  it('closes from the close button and the backdrop', async () => {
    const { store } = openHarness();
    store.openSettings();
    flushSync();
    await fireEvent.click(screen.getByRole('button', { name: 'Close settings' }));
    expect(store.settings).toBeNull();
    store.openSettings();
    flushSync();
    await fireEvent.click(document.querySelector('.settings-backdrop')!);
    expect(store.settings).toBeNull();
  });

  it('Units page formats its sample with the chosen units, also by arrow keys', async () => {
    const { store } = openHarness();
    store.openSettings('units');
    flushSync();
    const sample = () => document.querySelector('.settings-sample')!.textContent!.replace(/\s+/g, ' ').trim();
    expect(sample()).toBe('38.81144, -89.95316 48.2 km/h 4.20 km');
    await fireEvent.click(screen.getByRole('radio', { name: 'Imperial' }));
    await fireEvent.keyDown(screen.getByRole('radio', { name: 'km/h' }), { key: 'ArrowRight' });
    await fireEvent.click(screen.getByRole('radio', { name: 'DMS' }));
    expect(sample()).toBe(`38°48'41.2"N, 089°57'11.4"W 30.0 mph 2.61 mi`);
    expect(document.activeElement).toBe(screen.getByRole('radio', { name: 'mph' }));
    expect(screen.getByRole('radio', { name: 'mph' }).tabIndex).toBe(0);
    expect(screen.getByRole('radio', { name: 'km/h' }).tabIndex).toBe(-1);
  });

  it('Movement page sets the speed of the chosen profile', async () => {
    const { store } = openHarness();
    store.openSettings('movement');
    flushSync();
    await fireEvent.click(screen.getByRole('radio', { name: 'Walk' }));
    const slider = screen.getByRole('slider') as HTMLInputElement;
    expect(slider.value).toBe('1.4');
    await fireEvent.input(slider, { target: { value: '2.5' } });
    expect(preferences.speeds.walking).toBe(2.5);
    expect(screen.getByText('9.0 km/h')).toBeTruthy();
    await fireEvent.click(screen.getByRole('switch', { name: /Position jitter/ }));
    expect(preferences.jitter).toBe(false);
  });
});
