import type { AppError, ConnectStage, LinkState } from '../core/types';
import type { Tier } from '../store/notices';
import { CONNECT_STAGES, STAGE_LABELS } from '../widgets/constants';

export type StageMark = 'done' | 'running' | 'waiting';

export interface LinkStatus {
  /** The status word shown beside the phone. */
  word: string;
  tier: Tier;
  /** The reason to show under the phone, when the link has one. */
  reason: AppError | null;
  /** The connection checklist, while the session connects. */
  stages: { stage: ConnectStage; label: string; mark: StageMark }[] | null;
}

/** What the interface says about one phone's link. */
export function linkStatus(link: LinkState): LinkStatus {
  switch (link.link) {
    case 'connecting': {
      const at = CONNECT_STAGES.indexOf(link.stage);
      const stages = CONNECT_STAGES.map((stage, index) => ({
        stage,
        label: STAGE_LABELS[stage],
        mark: (index < at ? 'done' : index === at ? 'running' : 'waiting') as StageMark,
      }));
      return { word: 'Connecting', tier: 'plain', reason: null, stages };
    }
    case 'ready':
      return { word: 'Ready', tier: 'plain', reason: null, stages: null };
    case 'retrying':
      return { word: `Retrying ${link.attempt} of ${link.of}`, tier: 'warn', reason: link.reason, stages: null };
    case 'fault':
      return { word: 'Failed', tier: 'fault', reason: link.reason, stages: null };
    case 'blocked':
      return { word: 'Waiting for you', tier: 'warn', reason: link.reason, stages: null };
    case 'closed':
      return { word: 'Not connected', tier: 'plain', reason: null, stages: null };
  }
}
