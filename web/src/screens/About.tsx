export function About() {
  return (
    <div className="about-page" data-slot="about-page">
      <p className="eyebrow">ИНДУСТРИАЛЬНЫЙ SURVIVAL · MINECRAFT 1.21.1</p>
      <h1>BRANTOVER</h1>
    </div>
  );
}
