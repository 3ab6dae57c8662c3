// What the page may promise: only what this build's services do. Where a service is missing, the
// page says what the build does instead. While the answer is unknown the page keeps the texts of
// a build that has the services.
import type { AppError, BuildServices } from '../core/types';

function lacks(services: BuildServices | null, service: keyof BuildServices): boolean {
  return services !== null && !services[service];
}

/** Whether a disk image is downloaded when a phone needs one. */
export function downloadsDiskImages(services: BuildServices | null): boolean {
  return !lacks(services, 'disk_images');
}

/** Whether updates are checked for and downloaded. */
export function hasUpdater(services: BuildServices | null): boolean {
  return !lacks(services, 'updates');
}

/** Whether a message reaches support from the app itself. */
export function sendsFeedback(services: BuildServices | null): boolean {
  return !lacks(services, 'feedback');
}

/** Whether a mail draft to support opens when a message cannot be sent from the app. */
export function opensMailDraft(services: BuildServices | null): boolean {
  return !lacks(services, 'support_mail');
}

/** Whether "Get help with this" has a support page to open. */
export function hasSupportSite(services: BuildServices | null): boolean {
  return !lacks(services, 'support_site');
}

export const NO_DISK_IMAGE_MESSAGE = 'No developer disk image was found on this computer.';
/** What to do about a missing disk image in a build that does not download one. */
export const IMPORT_FROM_XCODE_HINT =
  "This build doesn't download it. Copy the developer disk image folder from Xcode on a Mac, then import it in Settings, Device.";

const DISK_IMAGE_DOWNLOAD_KINDS = ['ddi_not_found', 'ddi_download_failed'];

/**
 * A failure as the page shows it: without a download service, a missing or undownloadable disk
 * image says that this build imports it instead.
 */
export function shownFailure<T extends AppError>(failure: T, services: BuildServices | null): T {
  if (downloadsDiskImages(services) || !DISK_IMAGE_DOWNLOAD_KINDS.includes(failure.kind)) return failure;
  return { ...failure, message: NO_DISK_IMAGE_MESSAGE, hint: IMPORT_FROM_XCODE_HINT };
}

/** The note under the disk-image row of Settings, Device. */
export function diskImageNote(services: BuildServices | null): string {
  return downloadsDiskImages(services)
    ? 'To use a copy you already have instead of the download, choose a personalized DDI folder. It must contain Restore/BuildManifest.plist.'
    : 'Choose a personalized DDI folder copied from Xcode. It must contain Restore/BuildManifest.plist.';
}
