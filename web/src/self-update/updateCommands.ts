// The native self-update commands, each answer checked.
import { invoke } from "../shared/bridge";
import { game, type GameStatus } from "../launch/game";
import { checkBuildInfo, checkUpdateCheck, type BuildInfo, type UpdateCheck } from "./updateChecks";

export interface SelfUpdateCommands {
  buildInfo(): Promise<BuildInfo>;
  ready(): Promise<unknown>;
  check(): Promise<UpdateCheck>;
  download(): Promise<unknown>;
  install(): Promise<unknown>;
  gameStatus(): Promise<GameStatus>;
}

export const nativeCommands: SelfUpdateCommands = {
  buildInfo: () => invoke("launcher_build_info").then(checkBuildInfo),
  ready: () => invoke("launcher_update_ready"),
  check: () => invoke("launcher_update_check").then(checkUpdateCheck),
  download: () => invoke("launcher_update_download"),
  install: () => invoke("launcher_update_install"),
  gameStatus: game.status,
};
