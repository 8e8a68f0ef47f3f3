#include "session/Language.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

QStringList list(std::initializer_list<const char16_t *> texts)
{
    QStringList out;
    for (const char16_t *text : texts)
        out.append(QString::fromUtf16(text));
    return out;
}

// Starters are what an interviewer opens a question or a request with in that language, in the
// lower-case forms speech recognisers write (accents included). The English ones are the
// product's original 19 and keep their plain prefix rule; the others must end on a word boundary.
QList<Language> makeTable()
{
    QList<Language> table{
        {u"en"_s,
         u"English"_s,
         u"English"_s,
         list({u"how", u"why", u"what", u"when", u"where", u"which", u"who", u"can you", u"could you", u"would you",
               u"tell me", u"walk me", u"describe", u"explain", u"design", u"talk about", u"give me", u"have you",
               u"do you"}),
         {},
         false,
         true},
        {u"ar"_s, u"Arabic"_s, u"العربية"_s, {}, {}, true, false},
        {u"zh"_s, u"Chinese"_s, u"中文"_s,
         list({u"为什么", u"你为什么", u"您为什么", u"你怎么",   u"你如何",   u"你觉得", u"您觉得",
               u"你认为", u"怎么",     u"如何",     u"什么",     u"哪",       u"谁",     u"请介绍",
               u"请描述", u"请解释",   u"请说",     u"请谈",     u"介绍一下", u"说说",   u"谈谈",
               u"你能",   u"您能",     u"你可以",   u"你有没有", u"你是否",   u"能不能"}),
         list({u"吗", u"呢", u"么", u"一下"}), false, true},
        {u"nl"_s,
         u"Dutch"_s,
         u"Nederlands"_s,
         list({u"hoe", u"waarom", u"wat", u"wanneer", u"waar", u"welke", u"wie", u"kun je", u"kunt u", u"kan je",
               u"zou je", u"zou u", u"vertel", u"beschrijf", u"leg uit", u"leg eens", u"heb je", u"hebt u",
               u"heeft u"}),
         {},
         false,
         true},
        {u"fr"_s,
         u"French"_s,
         u"Français"_s,
         list({u"comment",      u"pourquoi",      u"qu'est-ce", u"que",         u"quel",       u"quelle",
               u"quels",        u"quelles",       u"quand",     u"où",          u"qui",        u"combien",
               u"pouvez-vous",  u"pourriez-vous", u"peux-tu",   u"pourrais-tu", u"parlez-moi", u"parle-moi",
               u"racontez-moi", u"raconte-moi",   u"décrivez",  u"décris",      u"expliquez",  u"explique",
               u"avez-vous",    u"as-tu",         u"est-ce que"}),
         {},
         false,
         true},
        {u"de"_s,
         u"German"_s,
         u"Deutsch"_s,
         list({u"wie",          u"warum",        u"wieso",       u"weshalb",         u"was",
               u"wann",         u"wo",           u"welche",      u"welcher",         u"welches",
               u"wer",          u"können sie",   u"könnten sie", u"kannst du",       u"könntest du",
               u"würden sie",   u"erzählen sie", u"erzähl",      u"beschreiben sie", u"beschreib",
               u"erklären sie", u"erklär",       u"haben sie",   u"hast du"}),
         {},
         false,
         true},
        {u"he"_s, u"Hebrew"_s, u"עברית"_s, {}, {}, true, false},
        {u"hi"_s, u"Hindi"_s, u"हिन्दी"_s,
         list({u"क्या", u"क्यों", u"कैसे", u"कब", u"कहाँ", u"कहां", u"कौन", u"कितना", u"कितने", u"किस", u"बताइए", u"बताइये",
               u"बताओ", u"समझाइए", u"मुझे बताइए"}),
         list({u"बताइए", u"बताइये", u"बताएं", u"बताएँ", u"बताओ", u"समझाइए"}), false, true},
        {u"it"_s,
         u"Italian"_s,
         u"Italiano"_s,
         list({u"come",     u"perché",   u"cosa",     u"che cosa", u"quale",       u"quali",
               u"quando",   u"dove",     u"chi",      u"quanto",   u"può",         u"potrebbe",
               u"puoi",     u"potresti", u"mi parli", u"parlami",  u"mi racconti", u"raccontami",
               u"descriva", u"descrivi", u"spieghi",  u"spiegami", u"ha mai",      u"hai mai"}),
         {},
         false,
         true},
        {u"ja"_s, u"Japanese"_s, u"日本語"_s,
         list({u"なぜ", u"どうして", u"どのように", u"どうやって", u"どう", u"何", u"なに", u"いつ", u"どこ", u"どれ",
               u"どの", u"誰", u"だれ", u"教えて", u"説明して"}),
         list({u"か", u"教えてください", u"説明してください", u"聞かせてください"}), false, true},
        {u"ko"_s, u"Korean"_s, u"한국어"_s,
         list({u"왜", u"어떻게", u"무엇", u"뭐", u"언제", u"어디", u"어느", u"누가", u"누구", u"어떤", u"얼마나",
               u"설명해", u"말씀해", u"소개해"}),
         list({u"까", u"나요", u"주세요", u"주시겠어요"}), false, true},
        {u"pt"_s,
         u"Portuguese"_s,
         u"Português"_s,
         list({u"como",      u"por que",      u"por quê",  u"o que",    u"qual",       u"quais",
               u"quando",    u"onde",         u"quem",     u"quanto",   u"pode",       u"poderia",
               u"você pode", u"você poderia", u"conte-me", u"me conte", u"fale sobre", u"me fale",
               u"descreva",  u"explique",     u"você já",  u"você tem"}),
         {},
         false,
         true},
        {u"es"_s,
         u"Spanish"_s,
         u"Español"_s,
         list({u"cómo",     u"por qué", u"qué",     u"cuál",     u"cuáles",   u"cuándo",  u"dónde",    u"quién",
               u"quiénes",  u"cuánto",  u"cuántos", u"puedes",   u"podrías",  u"puede",   u"podría",   u"cuéntame",
               u"cuénteme", u"háblame", u"hábleme", u"describe", u"describa", u"explica", u"explique", u"explícame",
               u"dime",     u"dígame",  u"has",     u"tienes",   u"tiene"}),
         {},
         false,
         true},
    };
    return table;
}

} // namespace

const QList<Language> &Language::all()
{
    static const QList<Language> table = makeTable();
    return table;
}

const Language *Language::find(QStringView code)
{
    const QList<Language> &table = all();
    const auto found = std::find_if(table.begin(), table.end(), [code](const Language &l) { return l.code == code; });
    return found == table.end() ? nullptr : &*found;
}

const Language &Language::english()
{
    return all().first();
}

const Language &Language::interview(QStringView stored)
{
    const Language *chosen = find(stored);
    return chosen && chosen->spoken ? *chosen : english();
}

QString Language::answerCode(QStringView storedAnswer, QStringView storedInterview)
{
    if (const Language *chosen = find(storedAnswer))
        return chosen->code;
    const Language &spoken = interview(storedInterview);
    return spoken.isEnglish() ? QString() : spoken.code;
}

QString Language::displayName() const
{
    if (nativeName == englishName)
        return englishName;
    // A left-to-right mark first keeps the line left-to-right in an English list, so a
    // right-to-left name reads "עברית (Hebrew)" and lines up with the others.
    const QString mark = rightToLeft ? QString(QChar(0x200E)) : QString();
    return mark + nativeName + u" ("_s + englishName + u')';
}
