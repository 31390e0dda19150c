// Game status and update progress records for the view tests.
import { defaultGameStatus, defaultProgress, type GameState, type GameStatus, type UpdateProgress } from "./game";

export function records(
  state: GameState,
  progress: Partial<UpdateProgress> = {},
  message = "Готово к запуску",
): { game: GameStatus; progress: UpdateProgress } {
  return { game: { ...defaultGameStatus(), state, message }, progress: { ...defaultProgress(), ...progress } };
}
