// What the page may say about error reports: only a build with a report service sends any.
import type { ReportsStatus } from '../core/types';

/** The reports switch's hint in a build that has no report service. */
export const REPORTS_KEPT_HINT = 'This build sends no reports; they are kept on this computer.';

/** Whether reports leave this computer at all; false while the status is unknown. */
export function sendsReports(status: ReportsStatus | null): boolean {
  return status?.service_configured === true;
}

/** The switch's hint: the given one where reports are sent, else that they stay here. */
export function reportsHint(status: ReportsStatus | null, sentHint: string): string {
  return sendsReports(status) ? sentHint : REPORTS_KEPT_HINT;
}
