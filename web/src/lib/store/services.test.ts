// What each place says with and without the maker's services.
import { describe, expect, it } from 'vitest';
import type { AppError, BuildServices } from '../core/types';
import {
  FEEDBACK_COPIED_NOTE,
  FEEDBACK_COPIED_UNSENDABLE_NOTE,
  feedbackContext,
  feedbackOutcomeNote,
  NO_UPDATER_NOTE,
  updatesNote,
  updateStatusText,
} from '../settings/texts';
import { diskImageNote, IMPORT_FROM_XCODE_HINT, shownFailure } from './services';

const ALL: BuildServices = { disk_images: true, updates: true, feedback: true, support_mail: true, support_site: true };
const NONE: BuildServices = { disk_images: false, updates: false, feedback: false, support_mail: false, support_site: false };
const failure = (kind: string): AppError => ({ kind, message: `${kind} message`, hint: `${kind} hint`, transient: false });

describe('texts by the services this build reaches', () => {
  it.each([
    ['all services', ALL],
    ['not known yet', null],
  ])('with %s, the texts are those of a build that has them', (_name, services) => {
    expect(shownFailure(failure('ddi_download_failed'), services)).toEqual(failure('ddi_download_failed'));
    expect(diskImageNote(services)).toBe(
      'To use a copy you already have instead of the download, choose a personalized DDI folder. It must contain Restore/BuildManifest.plist.',
    );
    expect(updateStatusText(null, services)).toBe('Korvane checks for updates on its own.');
    expect(updatesNote(services)).toMatch(/^Updates download in the background/);
    expect(feedbackContext(null, 'linux', null, null, services)).toBe('Linux, the email address on your account');
    expect(feedbackOutcomeNote('copied', services)).toMatch(/a draft to .* is open, so paste it in and send\.$/);
  });

  it.each(['ddi_download_failed', 'ddi_not_found'])('without a download service, %s says to import the folder from Xcode', (kind) => {
    expect(shownFailure(failure(kind), NONE)).toEqual({
      kind,
      message: 'No developer disk image was found on this computer.',
      hint: IMPORT_FROM_XCODE_HINT,
      transient: false,
    });
  });

  it('without a download service, other failures and the note say what the build does', () => {
    expect(shownFailure(failure('ddi_download_rejected'), NONE)).toEqual(failure('ddi_download_rejected'));
    expect(shownFailure(failure('tunnel_failed'), NONE)).toEqual(failure('tunnel_failed'));
    expect(diskImageNote(NONE)).toBe('Choose a personalized DDI folder copied from Xcode. It must contain Restore/BuildManifest.plist.');
  });

  it('without an updater, whatever the state, the status says so and points at new versions', () => {
    expect(updateStatusText(null, NONE)).toBe('This build has no updater.');
    const failed = { state: 'failed', trigger: 'manual', version: null, notes: null, downloaded: 0, total: null, checked_at: 1, reason: null } as const;
    expect(updateStatusText(failed, NONE)).toBe('This build has no updater.');
    expect(updatesNote(NONE)).toBe(NO_UPDATER_NOTE);
  });

  it.each([
    ['nothing', NONE, FEEDBACK_COPIED_UNSENDABLE_NOTE],
    ['only the account service', { ...NONE, feedback: true }, FEEDBACK_COPIED_NOTE],
  ])('with %s for feedback, a copied message promises no mail draft', (_name, services, note) => {
    expect(feedbackOutcomeNote('copied', services)).toBe(note);
    expect(feedbackContext('1.2.0', 'linux', null, null, NONE)).toBe('Korvane 1.2.0 on Linux');
  });
});
