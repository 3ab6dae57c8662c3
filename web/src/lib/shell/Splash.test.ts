import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import Splash from './Splash.svelte';

const FAILED = { kind: 'startup_failed', message: 'Korvane could not finish starting.', hint: 'Reopen the app.', transient: false };

async function at(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
}

describe('Splash', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('shows no status line before three seconds, then cycles one every 2.4 seconds', async () => {
    const { container } = render(Splash, { ready: false, onleft: () => {} });
    const line = () => container.querySelector('.splash-line')?.textContent ?? null;

    await at(2999);
    expect(line()).toBeNull();
    await at(1);
    expect(line()).toBe('Working on it…');
    await at(2400);
    expect(line()).toBe('Almost done…');
    await at(2400);
    expect(line()).toBe('Getting it ready…');
  });

  it('leaves when ready after nine seconds, and calls back when its own animation ends', async () => {
    const onleft = vi.fn();
    const { rerender } = render(Splash, { ready: false, onleft });
    await at(9000);
    await rerender({ ready: true, onleft });
    const splash = screen.getByRole('main');
    expect(splash.classList.contains('leaving')).toBe(true);

    await fireEvent.animationEnd(splash.querySelector('img')!);
    expect(onleft).not.toHaveBeenCalled();
    await fireEvent.animationEnd(splash);
    expect(onleft).toHaveBeenCalledOnce();
    await at(2000);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows the time-out notice at ten seconds, and still leaves when ready comes at eleven', async () => {
    const onleft = vi.fn();
    const { rerender } = render(Splash, { ready: false, onleft });
    await at(9999);
    expect(screen.queryByRole('alert')).toBeNull();
    await at(1);
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain('Korvane is taking longer than usual to start.');
    expect(alert.textContent).toContain('Check your connection, then reopen the app.');
    expect(screen.getByText('startup_timeout').classList.contains('selectable')).toBe(true);
    const splash = screen.getByRole('main');
    expect(splash.getAttribute('aria-busy')).toBe('false');

    await at(1000);
    await rerender({ ready: true, onleft });
    expect(splash.classList.contains('leaving')).toBe(true);
    await fireEvent.animationEnd(splash);
    expect(onleft).toHaveBeenCalledOnce();
  });

  it('puts a start error that comes after the time-out notice in its place, and stays on it', async () => {
    const { rerender } = render(Splash, { ready: false, onleft: () => {} });
    await at(11000);
    await rerender({ ready: false, error: FAILED, onleft: () => {} });
    await rerender({ ready: true, error: FAILED, onleft: () => {} });
    expect(screen.getByRole('alert').textContent).toContain('startup_failed');
    expect(screen.queryByText('startup_timeout')).toBeNull();
    expect(screen.getByRole('main').classList.contains('leaving')).toBe(false);
  });

  it('shows a start error at once, even when ready', async () => {
    render(Splash, { ready: true, error: FAILED, onleft: () => {} });
    await at(0);
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain('Korvane could not finish starting.');
    expect(alert.textContent).toContain('startup_failed');
    expect(screen.getByRole('main').classList.contains('leaving')).toBe(false);
  });
});
