// The page's style sheets, in the order of their cascade: the frame and the looks features
// share first, then each feature's own.
import "./frame/fonts.css";
import "./frame/frame.css";
import "./frame/looks.css";
import "./home/home.css";
import "./account/account.css";
import "./profile/profile.css";
import "./news/news.css";
import "./settings/settings.css";
import "./survey/survey.css";
import "./about/about.css";
