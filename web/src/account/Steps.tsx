const STEPS = ["Аккаунт", "Telegram", "Вход"];

export function Steps({ current }: { current: number }) {
  return (
    <ol className="steps" aria-label="Этапы доступа">
      {STEPS.map((name, i) => (
        <li key={name} className={i === current ? "is-current" : i < current ? "is-done" : undefined} aria-current={i === current ? "step" : undefined}>
          {name}
        </li>
      ))}
    </ol>
  );
}
