'use strict';

angular.module('myApp', ['myApp.controllers', 'myApp.services', 'ngRoute', 'ngMaterial'])
  .config(['$routeProvider', '$locationProvider', function ($routeProvider, $locationProvider) {
    $locationProvider.html5Mode(false);
    $locationProvider.hashPrefix('!');
    $routeProvider
      .when('/home', {templateUrl: 'partials/views/home.html', controller: 'HomeController'})
      .when('/settings', {templateUrl: 'partials/views/settings.html', controller: 'SettingsController'})
      .when('/status', {templateUrl: 'partials/views/status.html', controller: 'StatusController'})
      .otherwise({redirectTo: '/home'});
  }]);
