import { fireEvent, render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import LogoMark from './LogoMark.svelte';
import ProgressBar from './ProgressBar.svelte';
import ReportCard from './ReportCard.svelte';
import SwitchRow from './SwitchRow.svelte';
import ActionButton from './ActionButton.svelte';

const LOCKED = { kind: 'device_locked', message: 'The iPhone is locked.', hint: 'Unlock the iPhone.', transient: false };

describe('ProgressBar', () => {
  it.each([
    [null, 'sweep'],
    [0, 'sweep'],
    [100, 'sweep'],
    [130, 'sweep'],
    [42.4, '42'],
  ])('with value %s announces %s', (value, expected) => {
    render(ProgressBar, { label: 'Downloading', value });
    const bar = screen.getByRole('progressbar', { name: 'Downloading' });
    if (expected === 'sweep') {
      expect(bar.hasAttribute('aria-valuenow')).toBe(false);
      expect(bar.querySelector('.progress-sweep')).not.toBeNull();
    } else {
      expect(bar.getAttribute('aria-valuenow')).toBe(expected);
      expect(bar.querySelector<HTMLElement>('.progress-fill')!.style.transform).toBe('scaleX(0.424)');
    }
  });
});

describe('ReportCard', () => {
  it('shows a fault as an alert with the kind as a selectable code', () => {
    render(ReportCard, { report: LOCKED, tone: 'fault' });
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain('The iPhone is locked.');
    expect(alert.textContent).toContain('Unlock the iPhone.');
    expect(screen.getByText('device_locked').classList.contains('selectable')).toBe(true);
  });

  it('shows a plain record as a status without the kind', () => {
    render(ReportCard, { report: LOCKED });
    expect(screen.getByRole('status').textContent).toContain('Unlock the iPhone.');
    expect(screen.queryByText('device_locked')).toBeNull();
  });

  it('offers a retry that is disabled while busy', async () => {
    const onclick = vi.fn();
    const { rerender } = render(ReportCard, { report: LOCKED, retry: { label: 'Try again', busy: true, onclick } });
    const button = screen.getByRole('button', { name: 'Try again' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);

    await rerender({ report: LOCKED, retry: { label: 'Try again', busy: false, onclick } });
    await fireEvent.click(button);
    expect(onclick).toHaveBeenCalledOnce();
  });
});

describe('SwitchRow', () => {
  it('asks its owner for the opposite value and stays as it was given', async () => {
    const onchange = vi.fn();
    render(SwitchRow, { label: 'Send error reports', hint: 'Anonymous.', checked: true, onchange });
    const toggle = screen.getByRole('switch', { name: /Send error reports/ });

    await fireEvent.click(toggle);
    expect(onchange).toHaveBeenCalledWith(false);
    expect(toggle.getAttribute('aria-checked')).toBe('true');
  });
});

describe('LogoMark and ActionButton', () => {
  it('hides an unlabelled mark from assistive technology', () => {
    const { container } = render(LogoMark, {});
    const image = container.querySelector('img')!;
    expect([image.getAttribute('alt'), image.getAttribute('aria-hidden'), image.width]).toEqual(['', 'true', 64]);
    render(LogoMark, { label: 'Korvane', size: 32 });
    expect(screen.getByRole('img', { name: 'Korvane' }).getAttribute('width')).toBe('32');
  });

  it('gives the kind to the style sheet and calls back on a click', async () => {
    const onclick = vi.fn();
    render(ActionButton, { label: 'Connect', kind: 'primary', wide: true, onclick });
    const button = screen.getByRole('button', { name: 'Connect' });
    expect(button.dataset.kind).toBe('primary');
    expect(button.classList.contains('wide')).toBe(true);
    await fireEvent.click(button);
    expect(onclick).toHaveBeenCalledOnce();
  });
});
