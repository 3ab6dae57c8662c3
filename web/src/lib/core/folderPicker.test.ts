import { fireEvent, screen } from '@testing-library/svelte';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { FolderDialogOptions, ShellBridge } from './bridge';
import { open } from './folderPicker';

// jsdom has no modal dialogs: opening and closing is all the typed-path dialog needs of them.
beforeAll(() => {
  HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) {
    this.open = true;
  };
  HTMLDialogElement.prototype.close ??= function (this: HTMLDialogElement) {
    this.open = false;
  };
});

afterEach(() => {
  document.body.innerHTML = '';
});

const options: FolderDialogOptions = { directory: true, multiple: false, recursive: true, title: 'Choose the DDI folder' };

function bridge(shell: ShellBridge['shell'], openDialog: ShellBridge['openDialog']): ShellBridge {
  return { shell, openDialog, invoke: async () => null, listen: async () => () => {}, convertFileSrc: (path) => path };
}

const refused = () => Promise.reject('A web browser has no folder dialog here; type the folder\'s path.');

describe('the folder picker', () => {
  it('answers what the shell\'s dialog answers', async () => {
    await expect(open(bridge('desktop', async () => '/home/me/DDI'), options)).resolves.toBe('/home/me/DDI');
    await expect(open(bridge('browser', async () => null), options)).resolves.toBeNull();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('asks for a typed path when the browser shell has no dialog', async () => {
    const chosen = open(bridge('browser', refused), options);
    const dialog = await screen.findByRole('dialog', { name: 'Choose the DDI folder' });
    const field = screen.getByRole('textbox', { name: 'Folder path' });
    const choose = screen.getByRole('button', { name: 'Choose' });
    expect(choose).toHaveProperty('disabled', true);
    await fireEvent.input(field, { target: { value: '  /home/me/DDI ' } });
    expect(choose).toHaveProperty('disabled', false);
    await fireEvent.submit(field.closest('form')!);
    await expect(chosen).resolves.toBe('/home/me/DDI');
    expect(dialog.isConnected && (dialog as HTMLDialogElement).open).toBe(false);
  });

  it.each([
    ['the Cancel button', () => fireEvent.click(screen.getByRole('button', { name: 'Cancel' }))],
    ['Escape', () => fireEvent(screen.getByRole('dialog'), new Event('cancel', { cancelable: true }))],
  ])('answers null when the typed path is given up with %s', async (_, giveUp) => {
    const chosen = open(bridge('browser', refused), options);
    await screen.findByRole('dialog');
    await giveUp();
    await expect(chosen).resolves.toBeNull();
  });

  it('passes on a failure that is not a missing dialog', async () => {
    const record = { kind: 'x', message: 'm', hint: 'h', transient: false };
    await expect(open(bridge('browser', () => Promise.reject(record)), options)).rejects.toBe(record);
    await expect(open(bridge('desktop', refused), options)).rejects.toBeTypeOf('string');
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
