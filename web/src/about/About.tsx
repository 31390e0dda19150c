import { memo } from "react";
import { ArrowLeft } from "lucide-react";

const PRINCIPLES = [
  ["01", "Промышленный мир", "Create лежит в основе производства, автоматизации и развития городов."],
  ["02", "Живая логистика", "Железные дороги связывают шахты, заводы, рынки и крупные проекты."],
  ["03", "Мир игроков", "Города, инфраструктура и экономика возникают из решений сообщества."],
] as const;

// Content that comes with the build.
const TEAM = [
  ["Основатель", "Идея и развитие мира"],
  ["Технический лидер", "Сервер и Launcher"],
  ["Гейм-дизайнер", "Экономика и города"],
] as const;

export const About = memo(function About({ onHome }: { onHome: () => void }) {
  return (
    <div className="about-page">
      <button type="button" className="link back" onClick={onHome}>
        <ArrowLeft size={16} aria-hidden="true" /> На главную
      </button>
      <section className="about-hero">
        <span className="about-mark" aria-hidden="true">
          B:V
        </span>
        <p className="eyebrow">ИНДУСТРИАЛЬНЫЙ SURVIVAL · MINECRAFT 1.21.1</p>
        <h1>
          Мир, который
          <br />
          <em>строят игроки</em>
        </h1>
        <p>
          BRANTOVER — сервер о промышленности, расстояниях и инфраструктуре. Здесь завод имеет значение, железная дорога решает
          настоящую задачу, а новый город начинается не с меню — он начинается со стройки.
        </p>
        <p className="about-season">
          СЕЗОН 01<span className="separator" aria-hidden="true" /> NeoForge · Create · EE
        </p>
      </section>
      <ol className="about-principles">
        {PRINCIPLES.map(([n, title, text]) => (
          <li key={n}>
            <span className="about-number">{n}</span>
            <h2>{title}</h2>
            <p>{text}</p>
          </li>
        ))}
      </ol>
      <section className="about-team">
        <p className="eyebrow">ЛЮДИ ЗА ПРОЕКТОМ</p>
        <h2>Команда сервера</h2>
        <p>Те, кто превращает идею индустриального мира в пространство для игроков.</p>
        <div className="team-cards">
          {TEAM.map(([name, title]) => (
            <div key={name} className="team-card">
              <span className="team-name">{name}</span>
              <span className="team-title">{title}</span>
            </div>
          ))}
        </div>
      </section>
      <footer className="about-foot">
        <span>BRANTOVER</span>
        <span>Строй. Соединяй. Развивай.</span>
        <span>2026</span>
      </footer>
    </div>
  );
});
